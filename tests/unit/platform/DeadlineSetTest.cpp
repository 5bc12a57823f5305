// The read, write and handshake deadlines on one timer, driven by a clock and
// a timer the test moves by hand.
#include <gtest/gtest.h>

#include <vector>

#include "platform/transport/Deadlines.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class FakeClock : public DeadlineClock {
 public:
  DeadlineTime now() const override { return t; }
  DeadlineTime t = DeadlineTime() + 1h;
};

class FakeTimer : public DeadlineTimer {
 public:
  struct Wait {
    DeadlineTime until;
    uint64_t number;
  };
  void waitUntil(DeadlineTime until, uint64_t wait) override { waits.push_back({until, wait}); }
  void cancel() override { ++cancels; }
  std::vector<Wait> waits;
  int cancels = 0;
};

class DeadlineSetTest : public ::testing::Test {
 protected:
  // Moves the clock to the end of the last wait and ends it, as the timer
  // would; returns the kinds that expired.
  std::vector<DeadlineKind> fire(bool keepGoing = true) {
    std::vector<DeadlineKind> expired;
    auto wait = timer.waits.back();
    clock.t = wait.until;
    if (set.waitEnded(wait.number)) {
      set.expire([&](DeadlineKind kind) {
        expired.push_back(kind);
        return keepGoing;
      });
    }
    return expired;
  }
  DeadlineTime in(std::chrono::milliseconds d) const { return clock.t + d; }

  FakeClock clock;
  FakeTimer timer;
  DeadlineSet set{clock, timer};
};

TEST_F(DeadlineSetTest, ADeadlineExpiresOnceWhenDue) {
  set.arm(DeadlineKind::Read, 500ms);
  ASSERT_EQ(timer.waits.size(), 1u);
  EXPECT_EQ(timer.waits[0].until, in(500ms));
  EXPECT_EQ(fire(), std::vector{DeadlineKind::Read});
  EXPECT_FALSE(set.armed(DeadlineKind::Read));
  EXPECT_EQ(timer.waits.size(), 1u);  // nothing left to wait for
}

// A busy connection re-arms its read deadline on every request: the timer
// keeps its wait and, on waking early, waits again for the later due time.
TEST_F(DeadlineSetTest, ReArmingLaterKeepsThePendingWait) {
  DeadlineTime start = clock.t;
  set.arm(DeadlineKind::Read, 1000ms);
  for (int i = 1; i <= 5; ++i) {
    clock.t = start + i * 100ms;
    set.arm(DeadlineKind::Read, 1000ms);
  }
  ASSERT_EQ(timer.waits.size(), 1u);
  EXPECT_TRUE(fire().empty());  // woke at 1000 ms: due only at 1500 ms
  ASSERT_EQ(timer.waits.size(), 2u);
  EXPECT_EQ(timer.waits[1].until, start + 1500ms);
  EXPECT_EQ(fire(), std::vector{DeadlineKind::Read});
}

TEST_F(DeadlineSetTest, AnEarlierDeadlineReplacesTheWaitAndTheOldWaitIsIgnored) {
  set.arm(DeadlineKind::Read, 5000ms);
  set.arm(DeadlineKind::Handshake, 300ms);
  ASSERT_EQ(timer.waits.size(), 2u);
  EXPECT_EQ(timer.waits[1].until, in(300ms));
  // The replaced wait ends (cancelled by the new one) after the new one began.
  EXPECT_FALSE(set.waitEnded(timer.waits[0].number));
  EXPECT_EQ(fire(), std::vector{DeadlineKind::Handshake});
  ASSERT_EQ(timer.waits.size(), 3u);
  EXPECT_TRUE(set.armed(DeadlineKind::Read));
}

TEST_F(DeadlineSetTest, ACancelledDeadlineNeverExpires) {
  set.arm(DeadlineKind::Write, 200ms);
  set.cancel(DeadlineKind::Write);
  EXPECT_TRUE(fire().empty());
  EXPECT_EQ(timer.waits.size(), 1u);
}

TEST_F(DeadlineSetTest, DueDeadlinesExpireInOrderUntilOneCloses) {
  set.arm(DeadlineKind::Handshake, 100ms);
  set.arm(DeadlineKind::Write, 100ms);
  set.arm(DeadlineKind::Read, 100ms);
  EXPECT_EQ(fire(false), std::vector{DeadlineKind::Read});
  // The expiry closed the connection: the rest never fire, no further wait.
  size_t waits = timer.waits.size();
  set.cancelAll();
  EXPECT_EQ(timer.cancels, 0);  // no wait was pending any more
  EXPECT_EQ(timer.waits.size(), waits);

  set.arm(DeadlineKind::Handshake, 100ms);
  set.arm(DeadlineKind::Write, 100ms);
  EXPECT_EQ(fire(), (std::vector{DeadlineKind::Write, DeadlineKind::Handshake}));
}

// A hot read's two stages: the first expiry arms the rest of the time.
TEST_F(DeadlineSetTest, AnExpiryMayArmItsDeadlineAgain) {
  set.arm(DeadlineKind::Read, 250ms);
  auto wait = timer.waits.back();
  clock.t = wait.until;
  ASSERT_TRUE(set.waitEnded(wait.number));
  int expiries = 0;
  set.expire([&](DeadlineKind kind) {
    if (++expiries == 1) set.arm(kind, 750ms);
    return true;
  });
  ASSERT_EQ(timer.waits.size(), 2u);
  EXPECT_EQ(timer.waits[1].until, in(750ms));
  EXPECT_EQ(fire(), std::vector{DeadlineKind::Read});
}

TEST_F(DeadlineSetTest, ClosingCancelsThePendingWait) {
  set.arm(DeadlineKind::Read, 100ms);
  set.cancelAll();
  EXPECT_EQ(timer.cancels, 1);
  EXPECT_FALSE(set.armed(DeadlineKind::Read));
}

}  // namespace
}  // namespace qv
