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
    // Configured here, on the thread that starts the pool, and without an
    // exit-time cleanup: the pool threads may still be finishing a task while
    // the process exits.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
    for (int i = 0; i < kPoolThreads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  asio::io_context io_;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace

asio::io_context& ioContext() {
  // Never stopped or destroyed. A task may wait for another queue (a
  // connection for the nonce register, the last release of a server for its
  // queue); stopping the pool at exit could leave such a wait, and the join
  // after it, hanging for ever. The threads end with the process.
  static Runtime* runtime = new Runtime();
  return runtime->io_;
}

}  // namespace qv
