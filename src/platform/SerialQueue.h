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

// A labelled serial task queue: an Asio strand on the process's io_context.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  static std::shared_ptr<SerialQueue> create(std::string label) {
    return std::make_shared<SerialQueue>(std::move(label));
  }

  const std::string& label() const { return label_; }
  Strand& strand() { return strand_; }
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
  // Runs the task on the queue and waits for it. Waiting on the queue one is
  // running on would deadlock: that is a programming error and stops the program.
  void sync(const std::function<void()>& task);

  // One-shot delayed task.
  void after(std::chrono::milliseconds delay, std::function<void()> task);

 private:
  std::string label_;
  Strand strand_;
};

using QueuePtr = std::shared_ptr<SerialQueue>;

}  // namespace qv
