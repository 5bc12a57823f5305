#include "platform/WorkerPool.h"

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

}  // namespace qv
