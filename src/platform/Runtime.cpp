#include "platform/Runtime.h"

#include <openssl/crypto.h>

#include <asio/executor_work_guard.hpp>
#include <thread>
#include <vector>

namespace qv {
namespace {

// Four threads although the machine has two cores: file reads and the rare
// synchronous hop between queues block a thread, and the strands keep every
// queue serial whatever the pool size.
constexpr int kPoolThreads = 4;

class Runtime {
 public:
  Runtime() : guard_(asio::make_work_guard(io_)) {
    // OpenSSL registers its exit-time cleanup on first use. Doing that before
    // the pool exists makes the cleanup run after the pool threads have been
    // joined, so their per-thread state is released rather than leaked.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    for (int i = 0; i < kPoolThreads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context io_;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace

asio::io_context& ioContext() {
  static Runtime runtime;
  return runtime.io_;
}

}  // namespace qv
