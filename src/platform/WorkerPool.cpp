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
  for (Crew* crew : {&general_, &brief_}) {
    crew->wake.notify_all();
    for (std::thread& thread : crew->threads) thread.join();
  }
}

WorkerPool& WorkerPool::shared() {
  static auto* pool = new WorkerPool();
  return *pool;
}

void WorkerPool::post(WorkerJob job) {
  std::lock_guard lock(mutex_);
  queue_.push(std::move(job));
  callWorkers();
}

void WorkerPool::callWorkers() {
  if (!queue_.hasStartable()) return;  // its client's running job goes first
  // A thread for every client with work, up to the bound: the idle ones
  // are woken, and one is added when they are too few (an idle thread
  // already woken for another client still counts as idle here).
  size_t startable = queue_.startableClients();
  if (general_.idle < startable && general_.threads.size() < maxThreads_)
    general_.threads.emplace_back([this] { work(false); });
  if (general_.idle > 0) general_.wake.notify_one();
  // Every thread taken or spoken for: a brief job need not wait for a long
  // one to end.
  if (general_.idle >= startable || general_.threads.size() < maxThreads_ ||
      !queue_.hasStartableBrief())
    return;
  if (brief_.idle > 0) {
    brief_.wake.notify_one();
  } else if (brief_.threads.size() < kBriefThreads) {
    brief_.threads.emplace_back([this] { work(true); });
  }
}

size_t WorkerPool::threadCount() const {
  std::lock_guard lock(mutex_);
  return general_.threads.size() + brief_.threads.size();
}

void WorkerPool::work(bool brief) {
  tWorkerPoolThread = true;
  lowerWorkerThreadPriority();
  Crew& crew = brief ? brief_ : general_;
  std::unique_lock lock(mutex_);
  std::vector<WorkerJob> dropped;
  while (true) {
    std::optional<WorkerJob> job = queue_.takeNext(dropped, brief);
    if (!dropped.empty()) {
      lock.unlock();
      for (WorkerJob& gone : dropped)
        if (gone.dropped) gone.dropped();
      dropped.clear();
      lock.lock();
    }
    if (!job) {
      if (stopping_) return;
      ++crew.idle;
      crew.wake.wait(lock, [this, brief] { return stopping_ || hasWorkFor(brief); });
      --crew.idle;
      if (stopping_) return;
      continue;
    }
    lock.unlock();
    job->run();
    std::string client = std::move(job->client);
    job.reset();  // what the job held goes before its client's next turn
    lock.lock();
    queue_.finished(client);
    // This thread takes the next turn itself; another one is called only
    // for a further startable client.
    if (queue_.startableClients() > 1) callWorkers();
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
