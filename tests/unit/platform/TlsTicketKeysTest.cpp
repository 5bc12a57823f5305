// The keys that seal session tickets: random, rotated daily, the previous
// key still opening tickets for one rotation more.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/TlsTicketKeys.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class TlsTicketKeysTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  TlsTicketKeys keys{[this] { return now; }};

  bool opens(const TlsTicketKeys::Key& key, bool& renew) {
    auto found = keys.find(key.name.data(), renew);
    return found && found->cipher == key.cipher && found->mac == key.mac;
  }
};

TEST_F(TlsTicketKeysTest, KeysAreRandomPerProcessAndDistinctInTheirParts) {
  TlsTicketKeys other{[this] { return now; }};
  auto a = keys.current();
  auto b = other.current();
  EXPECT_NE(a.name, b.name);
  EXPECT_NE(a.cipher, b.cipher);
  EXPECT_NE(a.mac, b.mac);
  EXPECT_NE(std::vector<uint8_t>(a.cipher.begin(), a.cipher.end()),
            std::vector<uint8_t>(a.mac.begin(), a.mac.end()));
}

TEST_F(TlsTicketKeysTest, TheSealingKeyRotatesDailyAndThePreviousOneOpensForADayMore) {
  auto first = keys.current();
  bool renew = true;
  EXPECT_TRUE(opens(first, renew));
  EXPECT_FALSE(renew);

  now += 23h;
  EXPECT_EQ(keys.current().name, first.name) << "not rotated before a day";

  now += 1h;
  auto second = keys.current();
  EXPECT_NE(second.name, first.name);
  EXPECT_TRUE(opens(first, renew)) << "a ticket issued just before the rotation still resumes";
  EXPECT_TRUE(renew) << "and is replaced by one under the new key";
  EXPECT_TRUE(opens(second, renew));
  EXPECT_FALSE(renew);

  now += 24h;
  auto third = keys.current();
  EXPECT_NE(third.name, second.name);
  EXPECT_FALSE(opens(first, renew)) << "two rotations later the first key is gone";
  EXPECT_TRUE(opens(second, renew));
}

TEST_F(TlsTicketKeysTest, AfterALongPauseNoOldKeyIsKept) {
  auto first = keys.current();
  now += 72h;
  bool renew = false;
  EXPECT_FALSE(opens(first, renew));
  EXPECT_NE(keys.current().name, first.name);
}

TEST_F(TlsTicketKeysTest, AnUnknownNameOpensNothing) {
  TlsTicketKeys::Key stranger{};
  bool renew = false;
  EXPECT_FALSE(keys.find(stranger.name.data(), renew));
}

}  // namespace
}  // namespace qv
