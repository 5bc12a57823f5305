#include "platform/WorkerPool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace qv {
namespace {
thread_local bool tWorkerPoolThread = false;
}  // namespace

WorkerPool::WorkerPool(size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

WorkerPool& WorkerPool::shared() {
  static auto* pool = new WorkerPool();
  return *pool;
}

void WorkerPool::post(WorkerJob job) {
  std::lock_guard lock(mutex_);
  queue_.push(std::move(job));
  if (!queue_.hasStartable()) return;  // its client's running job goes first
  // A thread for every client with work, up to the bound: the idle ones
  // are woken, and one is added when they are too few (an idle thread
  // already woken for another client still counts as idle here).
  if (idle_ < queue_.startableClients() && threads_.size() < maxThreads_)
    threads_.emplace_back([this] { work(); });
  if (idle_ > 0) wake_.notify_one();
}

size_t WorkerPool::threadCount() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void WorkerPool::work() {
  tWorkerPoolThread = true;
  lowerWorkerThreadPriority();
  std::unique_lock lock(mutex_);
  std::vector<WorkerJob> dropped;
  while (true) {
    std::optional<WorkerJob> job = queue_.takeNext(dropped);
    if (!dropped.empty()) {
      lock.unlock();
      for (WorkerJob& gone : dropped)
        if (gone.dropped) gone.dropped();
      dropped.clear();
      lock.lock();
    }
    if (!job) {
      if (stopping_) return;
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || queue_.hasStartable(); });
      --idle_;
      if (stopping_) return;
      continue;
    }
    lock.unlock();
    job->run();
    std::string client = std::move(job->client);
    job.reset();  // what the job held goes before its client's next turn
    lock.lock();
    queue_.finished(client);
    // This thread takes the next turn itself; another idle one is woken
    // only for a further startable client.
    if (queue_.startableClients() > 1 && idle_ > 0) wake_.notify_one();
  }
}

void lowerWorkerThreadPriority() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  // On Linux the niceness belongs to the thread named by its id, not to the
  // whole process. Failing to change it only costs responsiveness.
  id_t thread = static_cast<id_t>(gettid());
  errno = 0;
  int current = getpriority(PRIO_PROCESS, thread);
  if (errno == 0) setpriority(PRIO_PROCESS, thread, current + kWorkerNiceness);
}

bool isWorkerPoolThread() {
  return tWorkerPoolThread;
}

}  // namespace qv
