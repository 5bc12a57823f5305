#pragma once

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <utility>

namespace qv {

// A small pool of threads for long file-system work (copying, moving or
// deleting a large tree, listing a huge folder). It is apart from the threads
// that serve sockets, so such work never holds up another client's request.
asio::thread_pool& workerPool();

// How much nicer than the socket threads the workers run: on a busy machine
// the scheduler then lets a small request through before a long job's next
// slice, and the long job still gets every cycle nobody else wants.
inline constexpr int kWorkerNiceness = 10;

// Lowers the calling thread's scheduling priority by kWorkerNiceness, once
// per thread.
void lowerWorkerThreadPriority();

template <class F>
void postToWorkerPool(F&& task) {
  asio::post(workerPool(), [task = std::forward<F>(task)]() mutable {
    lowerWorkerThreadPriority();
    task();
  });
}

}  // namespace qv
