#include "platform/WorkerPool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace qv {
namespace {
// Two threads: one long job does not stop a second from starting, and more
// would only compete for the disk and the two cores.
constexpr int kWorkerThreads = 2;
}  // namespace

asio::thread_pool& workerPool() {
  // Never destroyed: a job may still be running while the process exits.
  static auto* pool = new asio::thread_pool(kWorkerThreads);
  return *pool;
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

}  // namespace qv
