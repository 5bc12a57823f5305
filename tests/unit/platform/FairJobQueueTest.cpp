#include <gtest/gtest.h>

#include <optional>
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

WorkerJob briefJob(const std::string& client, const std::string& name,
                   std::vector<std::string>* ran) {
  WorkerJob j = job(client, name, ran);
  j.brief = true;
  return j;
}

// Takes the next job (a brief one only, if so asked) and runs it; its name,
// or "" when none may start.
std::string startNext(FairJobQueue& queue, std::vector<std::string>& ran,
                      std::vector<WorkerJob>* dropped = nullptr, bool briefOnly = false) {
  std::vector<WorkerJob> passedOver;
  std::optional<WorkerJob> next = queue.takeNext(dropped ? *dropped : passedOver, briefOnly);
  if (!next) return "";
  next->run();
  return ran.back();
}

// One client's queue of big jobs does not stand before another client's
// job: clients take turns, one job each; a client with a job running waits
// behind every client with none, and runs at most two at once however many
// it has queued.
TEST(FairJobQueue, ClientsTakeTurnsAndThoseWithNothingRunningGoFirst) {
  FairJobQueue queue;
  std::vector<std::string> ran;
  for (int i = 1; i <= 12; ++i) queue.push(job("A", "a" + std::to_string(i), &ran));
  queue.push(job("B", "b1", &ran));
  queue.push(job("B", "b2", &ran));
  queue.push(job("C", "c1", &ran));

  EXPECT_EQ(startNext(queue, ran), "a1");
  EXPECT_EQ(startNext(queue, ran), "b1") << "B's first job starts while A's first runs";
  EXPECT_EQ(startNext(queue, ran), "c1");
  EXPECT_EQ(startNext(queue, ran), "a2") << "second turns, in order";
  EXPECT_EQ(startNext(queue, ran), "b2");
  EXPECT_EQ(startNext(queue, ran), "") << "A has two running; B and C have nothing queued";
  EXPECT_EQ(queue.runningJobs(), 5u);

  queue.finished("A");
  queue.push(job("D", "d1", &ran));
  EXPECT_EQ(startNext(queue, ran), "d1") << "a newcomer goes before A's third job";
  EXPECT_EQ(startNext(queue, ran), "a3");
  EXPECT_EQ(startNext(queue, ran), "");
  for (const char* client : {"A", "A", "B", "B", "C", "D"}) queue.finished(client);
  EXPECT_EQ(queue.runningJobs(), 0u);
  EXPECT_EQ(startNext(queue, ran), "a4");
  EXPECT_EQ(startNext(queue, ran), "a5");
  EXPECT_EQ(startNext(queue, ran), "");
  EXPECT_EQ(queue.queuedJobs(), 7u);
}

// The work of a client that has gone is never started: at its turn every
// queued job of that client is handed back as dropped at once, and the next
// client's job starts in its place.
TEST(FairJobQueue, JobsOfAClientThatHasGoneAreDroppedUnstarted) {
  FairJobQueue queue;
  std::vector<std::string> ran;
  bool aGone = false;
  bool bGone = false;
  for (int i = 1; i <= 4; ++i) queue.push(job("A", "a" + std::to_string(i), &ran, &aGone));
  queue.push(job("B", "b1", &ran, &bGone));
  queue.push(job("B", "b2", &ran, &bGone));

  EXPECT_EQ(startNext(queue, ran), "a1");
  aGone = true;  // A hangs up while its first job runs
  std::vector<WorkerJob> dropped;
  EXPECT_EQ(startNext(queue, ran, &dropped), "b1");
  EXPECT_TRUE(dropped.empty()) << "B's turn came first";
  EXPECT_EQ(startNext(queue, ran, &dropped), "b2") << "A's turn passed over, B's taken";
  ASSERT_EQ(dropped.size(), 3u);
  for (WorkerJob& gone : dropped) EXPECT_EQ(gone.client, "A");
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b1", "b2"}));
  EXPECT_EQ(queue.queuedJobs(), 0u);
  for (const char* client : {"A", "B", "B"}) queue.finished(client);
  EXPECT_EQ(queue.runningJobs(), 0u);

  // A client that comes back under the same address is served again.
  aGone = false;
  queue.push(job("A", "a5", &ran, &aGone));
  EXPECT_EQ(startNext(queue, ran), "a5");
}

// The threads kept for streams take brief jobs only, still in their
// clients' turns; a client whose next job is long keeps it, and its place
// for the other threads.
TEST(FairJobQueue, BriefOnlyTurnsPassOverClientsWhoseNextJobIsLong) {
  FairJobQueue queue;
  std::vector<std::string> ran;
  queue.push(job("A", "a1", &ran));
  queue.push(briefJob("B", "b1", &ran));
  queue.push(briefJob("B", "b2", &ran));
  queue.push(briefJob("C", "c1", &ran));
  queue.push(job("D", "d1", &ran));
  queue.push(briefJob("D", "d2", &ran));
  EXPECT_TRUE(queue.hasStartableBrief());

  EXPECT_EQ(startNext(queue, ran, nullptr, true), "b1");
  EXPECT_EQ(startNext(queue, ran, nullptr, true), "c1") << "C has nothing running, B has";
  EXPECT_EQ(startNext(queue, ran, nullptr, true), "b2");
  EXPECT_EQ(startNext(queue, ran, nullptr, true), "") << "A's and D's next jobs are long";
  EXPECT_FALSE(queue.hasStartableBrief());
  EXPECT_TRUE(queue.hasStartable());

  EXPECT_EQ(startNext(queue, ran), "a1") << "A kept its place in line";
  EXPECT_EQ(startNext(queue, ran), "d1");
  EXPECT_EQ(startNext(queue, ran, nullptr, true), "d2") << "D's brief job is next now";
  EXPECT_EQ(queue.queuedJobs(), 0u);
  EXPECT_EQ(queue.runningJobs(), 6u);
}

}  // namespace
}  // namespace qv
