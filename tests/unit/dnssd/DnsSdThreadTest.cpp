#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/dnssd/DnsSdThread.h"

namespace qv {
namespace {

class DnsSdThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DnsSdThread::startBonjourThreadIfNeeded();
    ASSERT_NE(DnsSdThread::poll(), nullptr);
  }
};

TEST_F(DnsSdThreadTest, StartingAgainKeepsTheSameThread) {
  const auto* first = DnsSdThread::poll();
  DnsSdThread::startBonjourThreadIfNeeded();
  EXPECT_EQ(DnsSdThread::poll(), first);
}

TEST_F(DnsSdThreadTest, BlockRunsBeforePerformReturnsAndNestingDoesNotDeadlock) {
  std::vector<int> order;
  EXPECT_FALSE(DnsSdThread::isCurrent());
  DnsSdThread::performBonjourBlock([&] {
    order.push_back(1);
    EXPECT_TRUE(DnsSdThread::isCurrent());
    DnsSdThread::performBonjourBlock([&] { order.push_back(2); });
    order.push_back(3);
  });
  EXPECT_FALSE(DnsSdThread::isCurrent());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(DnsSdThreadTest, BlocksFromManyThreadsNeverOverlap) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  int total = 0;  // only touched inside blocks
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        DnsSdThread::performBonjourBlock([&] {
          if (inside.fetch_add(1) != 0) overlaps++;
          ++total;
          std::this_thread::yield();
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(total, 800);
}

// Avahi calls back on its own thread; work started there (a registration
// dropped in a callback, say) must run at once instead of waiting for the
// lock the thread itself holds.
TEST_F(DnsSdThreadTest, PerformFromTheThreadItselfRunsInline) {
  std::promise<std::thread::id> ran;
  auto result = ran.get_future();
  std::unique_ptr<DnsSdTimer> timer;
  DnsSdThread::performBonjourBlock([&] {
    timer = std::make_unique<DnsSdTimer>([&] {
      DnsSdThread::performBonjourBlock([&] { ran.set_value(std::this_thread::get_id()); });
    });
    timer->schedule(std::chrono::milliseconds(0));
  });
  // A generous bound only so that a deadlock fails the test instead of hanging it.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(result.get(), std::this_thread::get_id());
  DnsSdThread::performBonjourBlock([&] { timer.reset(); });
}

TEST_F(DnsSdThreadTest, CancelledTimerDoesNotFire) {
  std::atomic<int> fired{0};
  std::promise<void> later;
  auto laterDone = later.get_future();
  std::unique_ptr<DnsSdTimer> cancelled, marker;
  DnsSdThread::performBonjourBlock([&] {
    cancelled = std::make_unique<DnsSdTimer>([&] { fired++; });
    cancelled->schedule(std::chrono::milliseconds(0));
    cancelled->cancel();
    // Scheduled after the cancelled one and due no earlier: once it has run,
    // the cancelled timer would have run too.
    marker = std::make_unique<DnsSdTimer>([&] { later.set_value(); });
    marker->schedule(std::chrono::milliseconds(1));
  });
  ASSERT_EQ(laterDone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(fired.load(), 0);
  DnsSdThread::performBonjourBlock([&] {
    cancelled.reset();
    marker.reset();
  });
}

using DnsSdThreadDeathTest = DnsSdThreadTest;

TEST_F(DnsSdThreadDeathTest, ExecuteOffTheThreadStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(DnsSdThread::executeBonjourBlock([] {}), "Executed on incorrect thread");
}

}  // namespace
}  // namespace qv
