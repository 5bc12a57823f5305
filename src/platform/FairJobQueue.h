#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv {

// One piece of long work for the worker pool, on behalf of a client.
struct WorkerJob {
  // Jobs of one client (a peer address) run one after another.
  std::string client;
  std::function<void()> run;
  // Asked just before the job would start; true drops it unstarted.
  std::function<bool()> clientGone;
  // Called instead of `run` for a dropped job.
  std::function<void()> dropped;
};

// The order in which the worker pool runs jobs: clients take turns, one job
// each, and a client never has two jobs running at once. A client with a
// long queue of big jobs thus holds up another client's job by at most the
// job the other client's thread has to wait for, never by its whole queue.
// Not thread-safe: the pool guards it.
class FairJobQueue {
 public:
  void push(WorkerJob job);
  // The next job to start, or none when every client with jobs waiting
  // already has one running. Jobs passed over because their client has gone
  // are appended to `dropped`, for the caller to hand back outside its lock.
  std::optional<WorkerJob> takeNext(std::vector<WorkerJob>& dropped);
  // The job taken for `client` has ended: its next one may start.
  void finished(const std::string& client);
  // Whether takeNext would find a client whose turn it can be.
  bool hasStartable() const { return !waiting_.empty(); }
  // How many clients wait for their turn (some may prove gone).
  size_t startableClients() const { return waiting_.size(); }
  size_t queuedJobs() const;
  size_t runningClients() const { return running_; }

 private:
  struct ClientJobs {
    std::deque<WorkerJob> jobs;
    bool running = false;
  };
  std::unordered_map<std::string, ClientJobs> clients_;
  // Clients with jobs queued and none running, in the order of their turns.
  std::deque<std::string> waiting_;
  size_t running_ = 0;
};

}  // namespace qv
