#include "platform/Runtime.h"

#include <openssl/crypto.h>

#include <asio/executor_work_guard.hpp>
#include <thread>
#include <vector>

namespace qv {
namespace {

// Two threads, one per core: every connection runs on one shared strand, so
// more threads only add hand-offs between them. Two are still needed, since a
// task on the connection queue may wait for a short task on the nonce or a
// file read queue; those queues never wait for anything themselves.
constexpr int kPoolThreads = 2;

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
