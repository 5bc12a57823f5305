#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv {

// One piece of long work for the worker pool, on behalf of a client.
struct WorkerJob {
  // The client (a peer address) whose turn the job takes.
  std::string client;
  std::function<void()> run;
  // Asked just before the job would start; true drops it unstarted.
  std::function<bool()> clientGone;
  // Called instead of `run` for a dropped job.
  std::function<void()> dropped;
  // A short piece of a stream (one read of a download): it may also run on
  // the threads kept for such pieces, so that the stream goes on while long
  // jobs hold every other thread.
  bool brief = false;
};

// The order in which the worker pool starts jobs: clients take turns, one
// job per turn, and a client with a job running waits behind every client
// with none. A client has at most kMaxRunningPerClient jobs running (a
// second lets its small request pass its own big one), so a client's queue
// of big jobs holds up another client only until a thread is free, never
// for the length of that queue.
// Not thread-safe: the pool guards it.
class FairJobQueue {
 public:
  static constexpr size_t kMaxRunningPerClient = 2;

  void push(WorkerJob job);
  // The next job to start, or none when no client may start one now. Jobs
  // passed over because their client has gone are appended to `dropped`,
  // for the caller to hand back outside its lock. `briefOnly`: only a
  // client whose next job is brief takes its turn.
  std::optional<WorkerJob> takeNext(std::vector<WorkerJob>& dropped, bool briefOnly = false);
  // A job taken for `client` has ended.
  void finished(const std::string& client);
  // Whether some client may start a job now (some may prove gone).
  bool hasStartable() const { return !waiting_.empty(); }
  // Whether some client whose next job is brief may start it now.
  bool hasStartableBrief() const;
  size_t startableClients() const { return waiting_.size(); }
  size_t queuedJobs() const;
  size_t runningJobs() const { return running_; }

 private:
  struct ClientJobs {
    std::deque<WorkerJob> jobs;
    size_t running = 0;
    bool waiting = false;  // in waiting_
  };
  // Puts the client in line for a turn if it has jobs and room to run one.
  void queueTurn(const std::string& name, ClientJobs& client);

  std::unordered_map<std::string, ClientJobs> clients_;
  // Clients that may start a job, in the order of their turns.
  std::deque<std::string> waiting_;
  size_t running_ = 0;
};

}  // namespace qv
