#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/FairJobQueue.h"

namespace qv {
namespace {

// A job that records its name when run, and is gone when `gone` says so.
WorkerJob job(const std::string& client, const std::string& name, std::vector<std::string>* ran,
              const bool* gone = nullptr) {
  WorkerJob j;
  j.client = client;
  j.run = [ran, name] { ran->push_back(name); };
  if (gone) j.clientGone = [gone] { return *gone; };
  return j;
}

// Takes the next job and runs it; its name, or "" when none may start.
std::string startNext(FairJobQueue& queue, std::vector<std::string>& ran,
                      std::vector<WorkerJob>* dropped = nullptr) {
  std::vector<WorkerJob> passedOver;
  std::optional<WorkerJob> next = queue.takeNext(dropped ? *dropped : passedOver);
  if (!next) return "";
  next->run();
  return ran.back();
}

// One client's queue of big jobs does not stand before another client's
// job: clients take turns, one job each, and a client with a job running
// waits however many it has queued.
TEST(FairJobQueue, ClientsTakeTurnsAndEachRunsOneJobAtATime) {
  FairJobQueue queue;
  std::vector<std::string> ran;
  for (int i = 1; i <= 12; ++i) queue.push(job("A", "a" + std::to_string(i), &ran));
  queue.push(job("B", "b1", &ran));
  queue.push(job("B", "b2", &ran));
  queue.push(job("C", "c1", &ran));

  EXPECT_EQ(startNext(queue, ran), "a1");
  EXPECT_EQ(startNext(queue, ran), "b1") << "B's first job starts while A's first runs";
  EXPECT_EQ(startNext(queue, ran), "c1");
  EXPECT_EQ(startNext(queue, ran), "") << "every client with jobs has one running";
  EXPECT_EQ(queue.runningClients(), 3u);

  queue.finished("A");
  queue.finished("C");
  queue.finished("B");
  // Back in line in the order their jobs ended; C has nothing left.
  EXPECT_EQ(startNext(queue, ran), "a2");
  EXPECT_EQ(startNext(queue, ran), "b2");
  EXPECT_EQ(startNext(queue, ran), "");
  queue.finished("B");
  EXPECT_EQ(startNext(queue, ran), "") << "B is done, A still runs";
  queue.push(job("D", "d1", &ran));
  EXPECT_EQ(startNext(queue, ran), "d1") << "a newcomer does not wait for A's queue";
  queue.finished("A");
  EXPECT_EQ(startNext(queue, ran), "a3");
  EXPECT_EQ(queue.queuedJobs(), 9u);
}

// The work of a client that has gone is never started: it is handed back as
// dropped, every queued job of that client at once, and the next client's
// job starts in its place.
TEST(FairJobQueue, JobsOfAClientThatHasGoneAreDroppedUnstarted) {
  FairJobQueue queue;
  std::vector<std::string> ran;
  bool aGone = false;
  bool bGone = false;
  for (int i = 1; i <= 4; ++i) queue.push(job("A", "a" + std::to_string(i), &ran, &aGone));
  queue.push(job("B", "b1", &ran, &bGone));

  EXPECT_EQ(startNext(queue, ran), "a1");
  aGone = true;  // A hangs up while its first job runs
  queue.finished("A");
  std::vector<WorkerJob> dropped;
  EXPECT_EQ(startNext(queue, ran, &dropped), "b1");
  EXPECT_TRUE(dropped.empty()) << "B's turn came first";
  queue.finished("B");
  EXPECT_EQ(startNext(queue, ran, &dropped), "");
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b1"}));
  EXPECT_EQ(queue.queuedJobs(), 0u);
  EXPECT_EQ(queue.runningClients(), 0u);

  // A client that comes back under the same address is served again.
  aGone = false;
  queue.push(job("A", "a5", &ran, &aGone));
  EXPECT_EQ(startNext(queue, ran), "a5");
}

}  // namespace
}  // namespace qv
