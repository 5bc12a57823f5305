#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/NotificationCenter.h"

namespace qv {
namespace {

const char* const kName = "NotificationCenterTest";

// An observer whose post is already under way on another thread must have
// finished before removeObserver returns: what it captured may die then.
TEST(NotificationCenter, RemovalWaitsForACallUnderWayAndStopsLaterOnes) {
  auto& center = NotificationCenter::defaultCenter();
  std::promise<void> entered;
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  std::atomic<int> calls{0};
  uint64_t token = center.addObserver(kName, [&](const void*) {
    if (calls.fetch_add(1) == 0) {
      entered.set_value();
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      finished = true;
    }
  });
  std::thread poster([&] { center.post(kName, nullptr); });
  entered.get_future().wait();

  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release = true;
  });
  center.removeObserver(token);
  EXPECT_TRUE(finished) << "removeObserver returned while the observer still ran";
  poster.join();
  releaser.join();

  center.post(kName, nullptr);
  EXPECT_EQ(calls, 1);
}

// An observer may remove itself while it runs without deadlocking.
TEST(NotificationCenter, AnObserverMayRemoveItself) {
  auto& center = NotificationCenter::defaultCenter();
  uint64_t token = 0;
  int calls = 0;
  token = center.addObserver(kName, [&](const void*) {
    ++calls;
    center.removeObserver(token);
  });
  center.post(kName, nullptr);
  center.post(kName, nullptr);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qv
