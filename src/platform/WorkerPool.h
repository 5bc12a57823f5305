#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/FairJobQueue.h"

namespace qv {

// Threads for long file-system work (copying, moving or deleting a large
// tree, listing a huge folder), apart from the threads that serve sockets.
// Clients take turns (see FairJobQueue): each has at most two jobs running,
// and a thread is started for every client with work to do, up to a bound,
// so that one client's queue of big jobs leaves the others a thread. A job
// whose client has gone before its turn is dropped unstarted.
//
// A download read on the pool is cut into brief jobs, a piece each. Besides
// the bound, a few threads are kept for brief jobs alone: while long jobs
// hold every other thread, downloads still go on, in their clients' turns.
class WorkerPool {
 public:
  // Enough for several clients' long jobs at once; beyond it a client
  // waits for a thread, and more threads would only compete for the disk.
  static constexpr size_t kMaxThreads = 8;
  // Threads beyond the bound that run brief jobs only.
  static constexpr size_t kBriefThreads = 2;

  explicit WorkerPool(size_t maxThreads = kMaxThreads);
  // Waits for the running jobs; queued ones are dropped.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process's pool; never destroyed, as a job may still be running
  // while the process exits.
  static WorkerPool& shared();

  void post(WorkerJob job);
  // Threads started, those for brief jobs included.
  size_t threadCount() const;

 private:
  // The threads of either kind: `brief` ones take only brief jobs.
  struct Crew {
    std::condition_variable wake;
    std::vector<std::thread> threads;
    size_t idle = 0;
  };
  void work(bool brief);
  // Wakes or starts a thread for what is startable; with the lock held.
  void callWorkers();
  bool hasWorkFor(bool brief) const {
    return brief ? queue_.hasStartableBrief() : queue_.hasStartable();
  }

  const size_t maxThreads_;
  mutable std::mutex mutex_;
  FairJobQueue queue_;
  Crew general_;
  Crew brief_;
  bool stopping_ = false;
};

// How much nicer than the socket threads the workers run: on a busy machine
// the scheduler then lets a small request through before a long job's next
// slice, and the long job still gets every cycle nobody else wants.
inline constexpr int kWorkerNiceness = 10;

// Lowers the calling thread's scheduling priority by kWorkerNiceness, once
// per thread.
void lowerWorkerThreadPriority();

// True on a thread of a worker pool.
bool isWorkerPoolThread();

// A job on the shared pool for a client that cannot go away.
template <class F>
void postToWorkerPool(F&& task, std::string client = {}) {
  WorkerPool::shared().post(WorkerJob{std::move(client), std::forward<F>(task), {}, {}, false});
}

}  // namespace qv
