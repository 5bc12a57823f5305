// The pool's size and the rule that no pool thread ever waits for a queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/PoolSize.h"
#include "platform/Runtime.h"
#include "platform/SerialQueue.h"

namespace qv {
namespace {

TEST(PoolSize, OneLoopPerUsableCoreUnlessAWholeNumberIsAsked) {
  struct Case {
    std::optional<std::string_view> requested;
    int cores;
    int expected;
  };
  const Case cases[] = {
      {std::nullopt, 2, 2}, {std::nullopt, 16, 16},
      {std::nullopt, 0, 1}, {"4", 2, 4},
      {"1", 8, 1},          {"256", 2, 256},
      {"0", 2, 2},          {"-3", 2, 2},
      {"257", 2, 2},        {"", 3, 3},
      {"4x", 2, 2},         {" 4", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested ? std::string(*c.requested) : "(unset)");
    EXPECT_EQ(poolSizeFor(c.requested, c.cores), c.expected);
  }
}

TEST(PoolSize, TheProcessMayUseAtLeastOneCore) {
  EXPECT_GE(usableCoreCount(), 1);
  const char* requested = std::getenv("QUORVALIS_THREADS");
  EXPECT_EQ(poolThreadCount(),
            poolSizeFor(requested ? std::optional<std::string_view>(requested) : std::nullopt,
                        usableCoreCount()));
}

TEST(ThreadingContractDeathTest, SyncFromAPoolThreadStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto caller = SerialQueue::create("caller");
        auto other = SerialQueue::create("other");
        std::atomic<bool> done{false};
        caller->async([&] {
          other->sync([] {});
          done = true;
        });
        while (!done) {
        }
      },
      "sync called from a pool thread");
}

TEST(ThreadingContract, SyncFromOutsideThePoolRunsTheTaskOnItsQueue) {
  auto queue = SerialQueue::create("target");
  bool ranOnQueue = false;
  queue->sync([&] { ranOnQueue = queue->isCurrent() && isPoolThread(); });
  EXPECT_TRUE(ranOnQueue);
}

}  // namespace
}  // namespace qv
