// Digest nonces: sealed and self-describing, and a bounded table of the
// nonce counts that were used.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "http/NonceRegister.h"

namespace qv {
namespace {

using Freshness = NonceRegister::Freshness;
using CountUse = NonceRegister::CountUse;

TEST(NonceRegister, IssuedNoncesAreUuidShapedDistinctAndFresh) {
  NonceRegister nonces;
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string nonce = nonces.generateNonce();
    ASSERT_EQ(nonce.size(), 36u);
    // The hyphens of the 8-4-4-4-12 layout, 36 characters in all.
    for (size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(nonce[at], '-') << nonce;
    EXPECT_TRUE(seen.insert(nonce).second) << "issued twice: " << nonce;
    EXPECT_EQ(nonces.checkNonce(nonce).freshness, Freshness::Fresh);
  }
  // Checking a nonce leaves no entry either: each of the thousand was checked as well.
  EXPECT_EQ(nonces.trackedNonceCount(), 0u) << "issuing keeps no state";
}

TEST(NonceRegister, RefusesNoncesItDidNotIssue) {
  NonceRegister nonces;
  NonceRegister otherRun;
  std::string nonce = nonces.generateNonce();
  std::string flipped = nonce;
  // The replacement is again a hex digit, so the shape stays valid and the refusal must come from
  // the contents.
  flipped[35] = flipped[35] == '0' ? '1' : '0';
  std::string earlierIssue = nonce;
  earlierIssue[0] = earlierIssue[0] == '0' ? '1' : '0';
  // Covers wrong contents in the right shape, a nonce from another register, lengths of 35 and 37,
  // a missing hyphen and a character that is not hex. A nonce is good only for the register object
  // that issued it.
  const std::string cases[] = {
      "",
      "00000000-0000-0000-0000-000000000000",
      flipped,
      earlierIssue,
      otherRun.generateNonce(),
      nonce.substr(1),
      nonce + "0",
      std::string(nonce).replace(8, 1, "0"),
      std::string(nonce).replace(0, 1, "g"),
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(nonces.checkNonce(text).freshness, Freshness::Invalid) << "'" << text << "'";
  }
}

TEST(NonceRegister, NonceExpiresAfterTheLifetimeItWasIssuedWith) {
  NonceRegister nonces;
  nonces.setLifetime(std::chrono::milliseconds(30));
  std::string shortLived = nonces.generateNonce();
  // Raising the lifetime must not revive the first nonce, which carries the 30 ms it was issued
  // with.
  nonces.setLifetime(std::chrono::minutes(5));
  std::string longLived = nonces.generateNonce();
  // sleep_for never returns early, so a slow machine can only make the short nonce older; the five
  // minutes of the other leave ample room.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(nonces.checkNonce(shortLived).freshness, Freshness::Expired);
  EXPECT_EQ(nonces.checkNonce(longLived).freshness, Freshness::Fresh);
}

TEST(NonceRegister, EachCountOnceWithinAWindowBelowTheHighest) {
  NonceRegister nonces;
  uint64_t serial = nonces.checkNonce(nonces.generateNonce()).serial;
  struct Step {
    uint64_t nc;
    CountUse expected;
  };
  // Counts may arrive out of order within 256 of the highest. After 300 the window reaches down to
  // 300 - 255 = 45, so 44 is refused although it was never used, while 45 passes once. After 5000
  // it starts at 4745, which leaves 300 behind but still admits 4999.
  const Step steps[] = {
      {0, CountUse::Replayed},    {1, CountUse::Accepted},   {1, CountUse::Replayed},
      {3, CountUse::Accepted},    {2, CountUse::Accepted},   {2, CountUse::Replayed},
      {3, CountUse::Replayed},    {300, CountUse::Accepted}, {44, CountUse::Replayed},
      {45, CountUse::Accepted},   {45, CountUse::Replayed},  {299, CountUse::Accepted},
      {5000, CountUse::Accepted}, {300, CountUse::Replayed}, {4999, CountUse::Accepted},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(nonces.useNonceCount(serial, step.nc, true), step.expected) << "nc " << step.nc;
  }
}

TEST(NonceRegister, ExpiredNonceIsKnownOnlyWhileItsEntryLives) {
  NonceRegister nonces;
  uint64_t used = nonces.checkNonce(nonces.generateNonce()).serial;
  uint64_t unused = nonces.checkNonce(nonces.generateNonce()).serial;
  ASSERT_EQ(nonces.useNonceCount(used, 1, true), CountUse::Accepted);
  EXPECT_EQ(nonces.useNonceCount(used, 2, false), CountUse::Accepted);
  // With false as the last argument an existing entry goes on counting, but no new one is opened,
  // so the nonce that was never used stays unknown.
  EXPECT_EQ(nonces.useNonceCount(unused, 1, false), CountUse::Unknown);

  // Unlike the lifetime sealed into a nonce, this one applies to entries already in the table.
  nonces.setLifetime(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(nonces.useNonceCount(used, 3, false), CountUse::Unknown) << "idle for a lifetime";
  EXPECT_EQ(nonces.trackedNonceCount(), 0u);
}

TEST(NonceRegister, TableIsBoundedAndEvictionReopensNoCount) {
  constexpr size_t kCapacity = 64;
  NonceRegister nonces(kCapacity);
  uint64_t first = nonces.checkNonce(nonces.generateNonce()).serial;
  ASSERT_EQ(nonces.useNonceCount(first, 1, true), CountUse::Accepted);
  for (int i = 0; i < 20000; ++i) {
    uint64_t serial = nonces.checkNonce(nonces.generateNonce()).serial;
    // A full table never turns a new nonce away; older entries make room.
    ASSERT_EQ(nonces.useNonceCount(serial, 1, true), CountUse::Accepted);
  }
  EXPECT_LE(nonces.trackedNonceCount(), kCapacity);
  // Even with true the evicted nonce gets no new entry, since an empty one would have forgotten
  // that count 1 was used.
  EXPECT_EQ(nonces.useNonceCount(first, 1, true), CountUse::Unknown)
      << "an evicted nonce never takes a used count again";
}

TEST(NonceRegister, ConcurrentUsersTakeEachCountAtMostOnce) {
  NonceRegister nonces;
  uint64_t serial = nonces.checkNonce(nonces.generateNonce()).serial;
  constexpr uint64_t kCounts = 3000;
  // Counts start at 1, so slot 0 stays unused. The vector gets its full size here because atomics
  // cannot be moved when it grows.
  std::vector<std::atomic<int>> taken(kCounts + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // All four threads try the same counts in rising order. One that falls far behind finds its
      // counts below the window, but the thread ahead has already tried them.
      for (uint64_t nc = 1; nc <= kCounts; ++nc) {
        if (nonces.useNonceCount(serial, nc, true) == CountUse::Accepted) ++taken[nc];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  uint64_t accepted = 0;
  for (uint64_t nc = 1; nc <= kCounts; ++nc) {
    EXPECT_LE(taken[nc].load(), 1) << "nc " << nc;
    accepted += taken[nc].load();
  }
  // The first attempt at a count can never lie below the window: whoever went
  // further had tried this count before.
  EXPECT_EQ(accepted, kCounts);
}

}  // namespace
}  // namespace qv
