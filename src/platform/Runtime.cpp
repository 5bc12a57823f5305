#include "platform/Runtime.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <time.h>

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/PoolSize.h"

namespace qv {
namespace {

// One thread per usable core (QUORVALIS_THREADS overrides). A server spreads
// its connections over as many queues as there are threads, one on each
// thread's loop, so every core serves requests; no task on a pool thread ever
// waits for another queue, so no more threads are needed.
int chosenPoolSize() {
  const char* requested = std::getenv("QUORVALIS_THREADS");
  return poolSizeFor(requested ? std::optional<std::string_view>(requested) : std::nullopt,
                     usableCoreCount());
}

thread_local bool tPoolThread = false;

class Runtime {
 public:
  Runtime() {
    // Configured here, on the thread that starts the pool, and without an
    // exit-time cleanup: a thread left running by a failed stop may still use it.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
    for (int i = 0, n = chosenPoolSize(); i < n; ++i) {
      // One thread runs each loop: it takes its own tasks without a lock.
      // Other threads still post to it, so the loop keeps its locking.
      loops_.push_back(std::make_unique<Loop>());
    }
    for (auto& loop : loops_) {
      threads_.emplace_back([this, loop = loop.get(), io = &loop->io] {
        tPoolThread = true;
        clockid_t clock;
        if (pthread_getcpuclockid(pthread_self(), &clock) == 0) {
          loop->cpuClock.store(clock);
          loop->hasCpuClock.store(true);
        }
        io->run();
        std::lock_guard lock(mutex_);
        ++finished_;
        finishedChanged_.notify_all();
      });
    }
  }

  bool stop(std::chrono::milliseconds limit) {
    stopped_ = true;
    for (auto& loop : loops_) {
      loop->guard.reset();
      loop->io.stop();
    }
    std::unique_lock lock(mutex_);
    if (!finishedChanged_.wait_for(
            lock, limit, [this] { return finished_ == static_cast<int>(threads_.size()); }))
      return false;
    lock.unlock();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    return true;
  }

  asio::io_context& loop(int index) {
    return loops_[static_cast<size_t>(index) % loops_.size()]->io;
  }
  asio::io_context& nextLoop() { return loop(static_cast<int>(next_++ % loops_.size())); }
  std::optional<std::chrono::nanoseconds> cpuTime(int index) {
    Loop& l = *loops_[static_cast<size_t>(index) % loops_.size()];
    timespec used{};
    if (stopped_ || !l.hasCpuClock.load() || clock_gettime(l.cpuClock.load(), &used) != 0)
      return std::nullopt;
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
  }
  bool stopped() const { return stopped_; }
  size_t size() const { return loops_.size(); }

 private:
  struct Loop {
    Loop() {
      // The loop's descriptors (epoll, its wake-up and its timer) are made
      // now rather than by its first socket: that socket may arrive when the
      // process is out of descriptors.
      asio::steady_timer makesTheReactor(io);
    }
    asio::io_context io{1};
    // The CPU clock of the thread that runs the loop, once it has started.
    std::atomic<clockid_t> cpuClock{0};
    std::atomic<bool> hasCpuClock{false};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{
        asio::make_work_guard(io)};
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<unsigned> next_{0};
  std::atomic<bool> stopped_{false};
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable finishedChanged_;
  int finished_ = 0;
};

std::once_flag gRuntimeCreated;
// Never destroyed: after a stop, tasks still queued keep what they hold, and
// the io_contexts they refer to stay valid.
std::atomic<Runtime*> gRuntime{nullptr};

Runtime& runtime() {
  std::call_once(gRuntimeCreated, [] { gRuntime.store(new Runtime()); });
  return *gRuntime.load();
}

}  // namespace

asio::io_context& ioContext(int index) {
  return runtime().loop(index);
}

asio::io_context& nextIoContext() {
  return runtime().nextLoop();
}

bool stopRuntime(std::chrono::milliseconds limit) {
  Runtime* runtime = gRuntime.load();
  return runtime == nullptr || runtime->stop(limit);
}

bool runtimeStopped() {
  Runtime* runtime = gRuntime.load();
  return runtime != nullptr && runtime->stopped();
}

std::optional<std::chrono::nanoseconds> loopCpuTime(int index) {
  return runtime().cpuTime(index);
}

int poolThreadCount() {
  return static_cast<int>(runtime().size());
}

bool isPoolThread() {
  return tPoolThread;
}

}  // namespace qv
