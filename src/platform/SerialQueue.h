#pragma once

#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qv {

using Strand = asio::strand<asio::io_context::executor_type>;

// A labelled serial task queue: an Asio strand on one of the pool's loops.
class SerialQueue {
 public:
  SerialQueue(std::string label, asio::io_context& loop);
  // On the loops in turn.
  static std::shared_ptr<SerialQueue> create(std::string label);
  // On the loop of pool thread `thread`.
  static std::shared_ptr<SerialQueue> create(std::string label, int thread);

  const std::string& label() const { return label_; }
  Strand& strand() { return strand_; }
  // The loop that runs the queue's tasks; sockets and timers created on it
  // complete on the queue's own thread.
  asio::io_context& loop() { return strand_.get_inner_executor().context(); }
  bool isCurrent() const { return strand_.running_in_this_thread(); }

  template <class F>
  void async(F&& task) {
    asio::post(strand_, std::forward<F>(task));
  }
  // Runs inline when already on this queue, otherwise queues the task.
  template <class F>
  void dispatch(F&& task) {
    asio::dispatch(strand_, std::forward<F>(task));
  }
  // Runs the task on the queue and waits for it. Only for threads outside the
  // pool (main, tests, shutdown): called from a pool thread it stops the
  // program (see docs/threading.md).
  void sync(const std::function<void()>& task);

  // One-shot delayed task.
  void after(std::chrono::milliseconds delay, std::function<void()> task);

 private:
  std::string label_;
  Strand strand_;
};

using QueuePtr = std::shared_ptr<SerialQueue>;

}  // namespace qv
