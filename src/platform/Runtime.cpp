#include "platform/Runtime.h"

#include <openssl/crypto.h>

#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qv {
namespace {

// Two threads, one per core. A server spreads its connections over as many
// strands as there are threads, so both cores serve requests; no task on a
// pool thread ever waits for another queue, so no more threads are needed.
constexpr int kPoolThreads = 2;

thread_local bool tPoolThread = false;

class Runtime {
 public:
  Runtime() : guard_(asio::make_work_guard(io_)) {
    // Configured here, on the thread that starts the pool, and without an
    // exit-time cleanup: a thread left running by a failed stop may still use it.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
    for (int i = 0; i < kPoolThreads; ++i) {
      threads_.emplace_back([this] {
        tPoolThread = true;
        io_.run();
        std::lock_guard lock(mutex_);
        ++finished_;
        finishedChanged_.notify_all();
      });
    }
  }

  bool stop(std::chrono::milliseconds limit) {
    guard_.reset();
    io_.stop();
    std::unique_lock lock(mutex_);
    if (!finishedChanged_.wait_for(
            lock, limit, [this] { return finished_ == static_cast<int>(threads_.size()); }))
      return false;
    lock.unlock();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    return true;
  }

  asio::io_context io_;

 private:
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable finishedChanged_;
  int finished_ = 0;
};

std::once_flag gRuntimeCreated;
// Never destroyed: after a stop, tasks still queued keep what they hold, and
// the io_context they refer to stays valid.
std::atomic<Runtime*> gRuntime{nullptr};

}  // namespace

asio::io_context& ioContext() {
  std::call_once(gRuntimeCreated, [] { gRuntime.store(new Runtime()); });
  return gRuntime.load()->io_;
}

bool stopRuntime(std::chrono::milliseconds limit) {
  Runtime* runtime = gRuntime.load();
  return runtime == nullptr || runtime->stop(limit);
}

int poolThreadCount() {
  return kPoolThreads;
}

bool isPoolThread() {
  return tPoolThread;
}

}  // namespace qv
