// Which loops count as busy, from their threads' CPU time.
#include <gtest/gtest.h>
#include <time.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "platform/LoopBusyness.h"
#include "platform/Runtime.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LoopBusyness, MoreThanHalfTheTimeSinceTheLastLookIsBusy) {
  // CPU time used by each of three loops; loop 2 has no clock.
  std::map<size_t, std::chrono::nanoseconds> used{{0, 0ms}, {1, 0ms}};
  LoopBusyness busyness(
      3,
      [&](size_t loop) -> std::optional<std::chrono::nanoseconds> {
        if (auto found = used.find(loop); found != used.end()) return found->second;
        return std::nullopt;
      },
      25ms);
  Clock::time_point t0{};
  // Nothing is known before a first look.
  EXPECT_EQ(busyness.busyLoops(t0), (std::vector<bool>{false, false, false}));
  used[0] = 30ms;  // of 40: busy
  used[1] = 20ms;  // of 40: exactly half is not busy
  EXPECT_EQ(busyness.busyLoops(t0 + 40ms), (std::vector<bool>{true, false, false}));
  // Within the window the answer stands, whatever the clocks say.
  used[0] = 30ms;
  EXPECT_EQ(busyness.busyLoops(t0 + 50ms), (std::vector<bool>{true, false, false}));
  // The next look measures from the last one, not from the start.
  used[1] = 60ms;  // 40 of the 40 since the last look
  EXPECT_EQ(busyness.busyLoops(t0 + 80ms), (std::vector<bool>{false, true, false}));
}

TEST(LoopBusyness, ALoopKeptRunningShowsItsThreadsCpuTime) {
  // The loop's thread gives its clock once it has started.
  std::optional<std::chrono::nanoseconds> before;
  for (auto give_up = Clock::now() + 5s; !before && Clock::now() < give_up;
       std::this_thread::sleep_for(1ms))
    before = loopCpuTime(0);
  ASSERT_TRUE(before.has_value());
  std::atomic<bool> done{false};
  // The task spins until its own thread clock shows 40 ms, however long a
  // loaded machine makes that take.
  asio::post(ioContext(0), [&] {
    auto threadCpu = [] {
      timespec t{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    auto until = threadCpu() + 40ms;
    while (threadCpu() < until) {
    }
    done = true;
  });
  while (!done) std::this_thread::sleep_for(1ms);
  std::optional<std::chrono::nanoseconds> after = loopCpuTime(0);
  ASSERT_TRUE(after.has_value());
  EXPECT_GE(*after - *before, 40ms);
}

}  // namespace
}  // namespace qv
