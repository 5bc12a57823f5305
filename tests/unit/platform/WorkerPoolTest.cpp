#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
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

namespace qv {
namespace {

// While one client's job holds its thread and eleven more of its jobs wait,
// another client's job runs on a thread of its own, and a job whose client
// has gone is handed back unstarted. Synchronised by promises, not timing.
TEST(WorkerPool, AnotherClientsJobRunsWhileOneClientsQueueWaits) {
  WorkerPool pool(4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> firstStarted;
  std::atomic<int> aRuns{0};
  pool.post(WorkerJob{"A",
                      [&] {
                        ++aRuns;
                        firstStarted.set_value();
                        released.wait();
                      },
                      {},
                      {}});
  firstStarted.get_future().wait();
  for (int i = 0; i < 11; ++i) pool.post(WorkerJob{"A", [&] { ++aRuns; }, {}, {}});

  std::promise<void> bRan;
  pool.post(WorkerJob{"B", [&] { bRan.set_value(); }, {}, {}});
  EXPECT_EQ(bRan.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(aRuns.load(), 1) << "A's queued jobs wait for its running one";

  std::promise<void> cDropped;
  std::atomic<bool> cRan{false};
  pool.post(
      WorkerJob{"C", [&] { cRan = true; }, [] { return true; }, [&] { cDropped.set_value(); }});
  EXPECT_EQ(cDropped.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  release.set_value();
  std::promise<void> aDone;
  pool.post(WorkerJob{"A", [&] { aDone.set_value(); }, {}, {}});
  EXPECT_EQ(aDone.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(aRuns.load(), 12);
  EXPECT_FALSE(cRan.load());
  EXPECT_LE(pool.threadCount(), 4u);
}

}  // namespace
}  // namespace qv
