#include "platform/FairJobQueue.h"

namespace qv {

void FairJobQueue::push(WorkerJob job) {
  ClientJobs& client = clients_[job.client];
  if (client.jobs.empty() && !client.running) waiting_.push_back(job.client);
  client.jobs.push_back(std::move(job));
}

std::optional<WorkerJob> FairJobQueue::takeNext(std::vector<WorkerJob>& dropped) {
  while (!waiting_.empty()) {
    std::string name = std::move(waiting_.front());
    waiting_.pop_front();
    auto found = clients_.find(name);
    if (found == clients_.end()) continue;
    ClientJobs& client = found->second;
    while (!client.jobs.empty()) {
      WorkerJob job = std::move(client.jobs.front());
      client.jobs.pop_front();
      if (job.clientGone && job.clientGone()) {
        dropped.push_back(std::move(job));
        continue;
      }
      client.running = true;
      ++running_;
      return job;
    }
    clients_.erase(found);
  }
  return std::nullopt;
}

void FairJobQueue::finished(const std::string& name) {
  auto found = clients_.find(name);
  if (found == clients_.end() || !found->second.running) return;
  ClientJobs& client = found->second;
  client.running = false;
  --running_;
  // Back in line behind every client that has been waiting meanwhile.
  if (client.jobs.empty()) {
    clients_.erase(found);
  } else {
    waiting_.push_back(name);
  }
}

size_t FairJobQueue::queuedJobs() const {
  size_t total = 0;
  for (const auto& [name, client] : clients_) total += client.jobs.size();
  return total;
}

}  // namespace qv
