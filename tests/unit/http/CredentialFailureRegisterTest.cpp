// Failed credential checks by address: when an address is refused, for how
// long, and that the register stays bounded. The clock is the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "http/CredentialFailureRegister.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = CredentialFailureRegister::Clock;

class CredentialFailures : public ::testing::Test {
 protected:
  explicit CredentialFailures(size_t capacity = CredentialFailureRegister::kDefaultCapacity)
      : failures_([this] { return now_; }, capacity) {}

  // `count` failures from `address`, `gap` apart; true if one began a refusal.
  bool fail(const std::string& address, int count, Clock::duration gap = 0s) {
    bool began = false;
    for (int i = 0; i < count; ++i) {
      if (i > 0) now_ += gap;
      began = failures_.recordFailure(address) || began;
    }
    return began;
  }

  Clock::time_point now_ = Clock::time_point() + 1000h;
  CredentialFailureRegister failures_;
};

TEST_F(CredentialFailures, TheTenthFailureWithinAMinuteBeginsOneRefusal) {
  EXPECT_FALSE(fail("192.0.2.1", 9, 6s));  // 48 s from first to last
  EXPECT_EQ(failures_.refusal("192.0.2.1"), std::nullopt) << "nine failures are allowed";
  now_ += 6s;
  EXPECT_TRUE(failures_.recordFailure("192.0.2.1")) << "the tenth, 54 s after the first";
  EXPECT_EQ(failures_.refusal("192.0.2.1"), 60s);
  EXPECT_EQ(failures_.refusal("192.0.2.2"), std::nullopt) << "other addresses are unaffected";
  // Failures during the refusal (checks already under way) prolong it but
  // begin no new episode: one log line per episode.
  now_ += 10s;
  EXPECT_FALSE(failures_.recordFailure("192.0.2.1"));
  EXPECT_EQ(failures_.refusal("192.0.2.1"), 60s);
}

TEST_F(CredentialFailures, TheRefusalLastsUntilAMinuteHasPassedWithoutFailure) {
  ASSERT_TRUE(fail("192.0.2.1", 10));
  struct Step {
    Clock::duration after;  // since the last failure
    std::optional<std::chrono::seconds> refusal;
  } steps[] = {
      {1ms, 60s},     // rounded up, so that a client waiting as told finds it over
      {30s, 30s},     //
      {59500ms, 1s},  // never "0 seconds"
      {60s, std::nullopt}, {3600s, std::nullopt},
  };
  Clock::time_point last = now_;
  for (const Step& step : steps) {
    now_ = last + step.after;
    SCOPED_TRACE(std::chrono::duration<double>(step.after).count());
    EXPECT_EQ(failures_.refusal("192.0.2.1"), step.refusal);
  }
}

TEST_F(CredentialFailures, OnlyFailuresWithinTheLastMinuteCount) {
  // Ten failures spread over more than a minute are not ten within one.
  EXPECT_FALSE(fail("192.0.2.1", 10, 7s));
  EXPECT_EQ(failures_.refusal("192.0.2.1"), std::nullopt);
  // The window slides: the last nine and one more within 60 s are.
  now_ += 1s;
  EXPECT_TRUE(failures_.recordFailure("192.0.2.1"));
  EXPECT_NE(failures_.refusal("192.0.2.1"), std::nullopt);
  // After the refusal the count starts again: one failure is not ten.
  now_ += 61s;
  EXPECT_EQ(failures_.refusal("192.0.2.1"), std::nullopt);
  EXPECT_FALSE(failures_.recordFailure("192.0.2.1"));
  EXPECT_EQ(failures_.refusal("192.0.2.1"), std::nullopt);
  EXPECT_TRUE(fail("192.0.2.1", 9, 1s)) << "ten again within a minute: a second episode";
}

TEST_F(CredentialFailures, AddressesWithoutRecentFailuresAreForgotten) {
  fail("192.0.2.1", 3);
  fail("192.0.2.2", 10);
  EXPECT_TRUE(failures_.holdsAnyAddress());
  EXPECT_EQ(failures_.heldAddressCount(), 2u);
  now_ += 60s;
  EXPECT_EQ(failures_.refusal("192.0.2.3"), std::nullopt);  // any look-up tidies up
  EXPECT_EQ(failures_.heldAddressCount(), 0u);
  EXPECT_FALSE(failures_.holdsAnyAddress());
}

class BoundedCredentialFailures : public CredentialFailures {
 protected:
  BoundedCredentialFailures() : CredentialFailures(100) {}
};

TEST_F(BoundedCredentialFailures, ManyAddressesCannotGrowItBeyondItsCapacity) {
  fail("198.51.100.1", 10);  // refused, and the oldest entry
  now_ += 1s;
  for (int i = 0; i < 99; ++i) fail("203.0.113." + std::to_string(i), 10);
  EXPECT_EQ(failures_.heldAddressCount(), 100u);
  EXPECT_NE(failures_.refusal("198.51.100.1"), std::nullopt) << "full, nothing evicted yet";
  // An attacker with ten thousand addresses, each failing once.
  for (int i = 0; i < 10000; ++i) failures_.recordFailure("2001:db8::" + std::to_string(i));
  EXPECT_EQ(failures_.heldAddressCount(), 100u);
  // The oldest went first; the newest failures are kept.
  EXPECT_EQ(failures_.refusal("198.51.100.1"), std::nullopt);
  EXPECT_EQ(failures_.refusal("203.0.113.98"), std::nullopt);
  EXPECT_FALSE(failures_.recordFailure("2001:db8::9999"));
  EXPECT_TRUE(fail("2001:db8::9999", 8));
}

TEST(CredentialFailureRegister, ConnectionsOnSeveralThreadsShareOneRegister) {
  CredentialFailureRegister failures;
  std::atomic<int> episodes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&failures, &episodes, t] {
      for (int i = 0; i < 1000; ++i) {
        std::string address = "10.0." + std::to_string(t) + "." + std::to_string(i % 50);
        if (failures.recordFailure(address)) ++episodes;
        (void)failures.refusal(address);
      }
    });
  for (auto& thread : threads) thread.join();
  // 200 addresses, each failing 20 times within a moment: one episode each.
  EXPECT_EQ(episodes.load(), 200);
  EXPECT_EQ(failures.heldAddressCount(), 200u);
  EXPECT_NE(failures.refusal("10.0.3.49"), std::nullopt);
}

}  // namespace
}  // namespace qv
