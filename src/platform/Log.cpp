#include "platform/Log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

namespace qv {
namespace {

class ConsoleWriter {
 public:
  ConsoleWriter() {
    // The detached thread uses this object without end, so the object must never be destroyed.
    std::thread([this] { run(); }).detach();
  }
  void enqueue(std::string line) {
    {
      std::lock_guard lock(queueMutex_);
      pending_.push_back(std::move(line));
    }
    cv_.notify_one();
  }

  // Writes everything pending, then `line` if given, before returning.
  void writeNow(const std::string* line) {
    // Held through the output so that batches cannot overtake each other. The queue's own lock
    // covers just the swap, so enqueue does not wait for the console.
    std::lock_guard writeLock(writeMutex_);
    std::deque<std::string> batch;
    {
      std::lock_guard lock(queueMutex_);
      batch.swap(pending_);
    }
    for (auto& l : batch) write(l);
    if (line) write(*line);
    std::fflush(stderr);
  }

 private:
  void run() {
    std::unique_lock lock(queueMutex_);
    for (;;) {
      // The condition also covers a wake-up after a direct caller has already emptied the queue.
      cv_.wait(lock, [this] { return !pending_.empty(); });
      // writeNow takes this same mutex, so holding it here would deadlock.
      lock.unlock();
      writeNow(nullptr);
      lock.lock();
    }
  }
  static void write(const std::string& l) { std::fwrite(l.data(), 1, l.size(), stderr); }

  std::mutex queueMutex_;
  std::mutex writeMutex_;
  std::condition_variable cv_;
  std::deque<std::string> pending_;
};

std::atomic<bool> consoleEnabled{false};

// Never destroyed, like the thread pool that logs through it; lines still
// pending at exit are written by Log::flush in the shutdown sequence.
ConsoleWriter& writer() {
  static ConsoleWriter* w = new ConsoleWriter();
  return *w;
}

}  // namespace

std::string Log::formatLine(const std::string& message) {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  auto tid = static_cast<unsigned>(::syscall(SYS_gettid));
  std::string line = fmt::format(
      "{:04}-{:02}-{:02} {:02}:{:02}:{:02}:{:03} {}[{}:{:x}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis.count()),
      program_invocation_short_name, static_cast<int>(::getpid()), tid, message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void Log::emit(LogLevel level, std::string message) {
  if (!consoleEnabled.load(std::memory_order_relaxed)) return;
  std::string line = formatLine(message);
  if (level == LogLevel::Error) {
    writer().writeNow(&line);
  } else {
    writer().enqueue(std::move(line));
  }
}

void Log::console(const std::string& message) {
  // Does not look at consoleEnabled, so it writes even before a sink is added.
  std::string line = formatLine(message);
  writer().writeNow(&line);
}

void Log::flush() {
  if (consoleEnabled.load()) writer().writeNow(nullptr);
}

void Log::addConsoleSink() {
  writer();
  consoleEnabled.store(true);
}

bool Log::hasConsoleSink() {
  return consoleEnabled.load();
}

}  // namespace qv
