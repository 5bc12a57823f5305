#pragma once

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <utility>

namespace qv {

// A small pool of threads for long file-system work (copying, moving or
// deleting a large tree, listing a huge folder). It is apart from the threads
// that serve sockets, so such work never holds up another client's request.
asio::thread_pool& workerPool();

template <class F>
void postToWorkerPool(F&& task) {
  asio::post(workerPool(), std::forward<F>(task));
}

}  // namespace qv
