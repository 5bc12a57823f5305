#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "platform/WorkerPool.h"

namespace qv {
namespace {

int threadNiceness() {
  errno = 0;
  int value = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  EXPECT_EQ(errno, 0);
  return value;
}

// Long jobs must yield to the threads that answer small requests, whatever
// thread of the pool runs them, and every job keeps the lowered priority.
TEST(WorkerPool, JobsRunNicerThanTheThreadsThatServeSockets) {
  int serving = threadNiceness();
  int expected = std::min(serving + kWorkerNiceness, 19);
  for (int round = 0; round < 8; ++round) {
    std::promise<std::pair<int, bool>> seen;
    postToWorkerPool([&seen] { seen.set_value({threadNiceness(), gettid() != getpid()}); });
    auto [niceness, ownThread] = seen.get_future().get();
    EXPECT_EQ(niceness, expected) << "round " << round;
    EXPECT_TRUE(ownThread);
  }
  EXPECT_EQ(threadNiceness(), serving);
}

}  // namespace
}  // namespace qv
