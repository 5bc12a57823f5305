#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <latch>
#include <thread>
#include <vector>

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

// While one client's jobs hold their threads and ten more of its jobs wait,
// another client's job runs on a thread of its own, and a job whose client
// has gone is handed back unstarted. Synchronised by promises, not timing.
TEST(WorkerPool, AnotherClientsJobRunsWhileOneClientsQueueWaits) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch started(static_cast<std::ptrdiff_t>(FairJobQueue::kMaxRunningPerClient));
  std::atomic<int> aRuns{0};
  std::promise<void> bRan;
  std::promise<void> cDropped;
  std::atomic<bool> cRan{false};
  std::promise<void> aDone;
  // Declared last: destroyed first, it joins its threads before the rest goes.
  WorkerPool pool(4);

  for (size_t i = 0; i < FairJobQueue::kMaxRunningPerClient; ++i) {
    pool.post(WorkerJob{"A",
                        [&] {
                          ++aRuns;
                          started.count_down();
                          released.wait();
                        },
                        {},
                        {}});
  }
  started.wait();
  for (int i = 0; i < 10; ++i) pool.post(WorkerJob{"A", [&] { ++aRuns; }, {}, {}});

  pool.post(WorkerJob{"B", [&] { bRan.set_value(); }, {}, {}});
  EXPECT_EQ(bRan.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(aRuns.load(), 2) << "A's queued jobs wait for its running ones";

  pool.post(
      WorkerJob{"C", [&] { cRan = true; }, [] { return true; }, [&] { cDropped.set_value(); }});
  EXPECT_EQ(cDropped.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  release.set_value();
  pool.post(WorkerJob{"A", [&] { aDone.set_value(); }, {}, {}});
  EXPECT_EQ(aDone.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // A runs two at a time: its last queued job may still be finishing.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (aRuns.load() < 12 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(aRuns.load(), 12);
  EXPECT_FALSE(cRan.load());
  EXPECT_LE(pool.threadCount(), 4u);
}

// Long jobs that hold every thread of the bound do not hold up the pieces of
// a stream: brief jobs run on the threads kept for them, while another long
// job waits for a thread of the bound.
TEST(WorkerPool, BriefJobsRunWhileLongJobsHoldEveryThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch started(2);
  std::promise<void> piecesRan;
  std::atomic<bool> longRan{false};
  std::promise<void> longDone;
  std::atomic<int> pieces{0};
  WorkerPool pool(2);

  for (const char* client : {"A", "B"}) {
    WorkerJob holds;
    holds.client = client;
    holds.run = [&] {
      started.count_down();
      released.wait();
    };
    pool.post(std::move(holds));
  }
  started.wait();
  WorkerJob waits;
  waits.client = "D";
  waits.run = [&] {
    longRan = true;
    longDone.set_value();
  };
  pool.post(std::move(waits));
  constexpr int kPieces = 20;
  for (int i = 0; i < kPieces; ++i) {
    WorkerJob piece;
    piece.client = "C";
    piece.brief = true;
    piece.run = [&] {
      if (++pieces == kPieces) piecesRan.set_value();
    };
    pool.post(std::move(piece));
  }
  EXPECT_EQ(piecesRan.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(longRan.load()) << "a long job takes no thread kept for brief ones";
  EXPECT_LE(pool.threadCount(), 2 + WorkerPool::kBriefThreads);

  release.set_value();
  EXPECT_EQ(longDone.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace qv
