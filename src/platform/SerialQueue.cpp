#include "platform/SerialQueue.h"

#include <condition_variable>
#include <mutex>

#include "platform/Assert.h"
#include "platform/Runtime.h"

namespace qv {

SerialQueue::SerialQueue(std::string label, asio::io_context& loop)
    : label_(std::move(label)), strand_(asio::make_strand(loop)) {}

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label) {
  return std::make_shared<SerialQueue>(std::move(label), nextIoContext());
}

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label, int thread) {
  return std::make_shared<SerialQueue>(std::move(label), ioContext(thread));
}

void SerialQueue::sync(const std::function<void()>& task) {
  // A pool thread that waits holds up every queue of its loop, and two that
  // wait for each other's queues wait for ever: only threads outside the
  // pool (main, tests, shutdown) may wait.
  QV_ASSERT(!isPoolThread(), "sync called from a pool thread");
  if (runtimeStopped()) {
    // The pool has been stopped and joined at exit: nothing else runs any
    // more, so the task runs here rather than waiting for ever.
    task();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  asio::post(strand_, [&] {
    task();
    std::lock_guard lock(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
}

void SerialQueue::after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(strand_, delay);
  timer->async_wait([timer, task = std::move(task)](const std::error_code& ec) {
    if (!ec) task();
  });
}

}  // namespace qv
