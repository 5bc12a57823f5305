// The real binary stopped by SIGTERM while many keep-alive clients keep it
// busy: it must exit promptly and cleanly (the sanitizer build reports any use
// of memory that exit-time destructors have already freed).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace qv {
namespace {

constexpr int kRuns = 10;
constexpr int kConnections = 32;

// Clients that each keep one connection and send authenticated GETs on it,
// one after the other, until told to stop (or a bounded number of requests).
class KeepAliveLoad {
 public:
  KeepAliveLoad(const test::BinaryServer& server, int connections) {
    for (int i = 0; i < connections; ++i) {
      // Mostly small replies; a few large ones are still being sent at the signal.
      std::string url = server.url(i % 8 == 0 ? "/large.bin" : "/small.txt");
      threads_.emplace_back([this, url] {
        test::CurlClient client;
        for (int n = 0; n < 100000 && !stop_.load(); ++n) {
          if (client.request("GET", url).status == 200) ++answered_;
        }
      });
    }
  }
  ~KeepAliveLoad() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  long answered() const { return answered_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> answered_{0};
  std::vector<std::thread> threads_;
};

// Each stop has a deadline: alone, so that a busy machine does not stretch it.
TEST(ShutdownSerial, SigtermUnderKeepAliveLoadExitsCleanlyEveryTime) {
  test::TempDir dir;
  dir.write("small.txt", "small reply body");
  dir.write("large.bin", std::string(3 << 20, 'x'));
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    test::BinaryServer server(dir.path());
    KeepAliveLoad load(server, kConnections);
    auto waitUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (load.answered() < 2 * kConnections && std::chrono::steady_clock::now() < waitUntil)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(load.answered(), 2 * kConnections) << "the load never got going";

    auto signalled = std::chrono::steady_clock::now();
    int status = server.stop(std::chrono::seconds(15));
    auto took = std::chrono::steady_clock::now() - signalled;
    load.stop();

    std::string log = server.log();
    EXPECT_EQ(status, 0) << "exit status (-1: hung and killed)\n" << log;
    EXPECT_LT(took, std::chrono::seconds(10)) << log;
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace qv
