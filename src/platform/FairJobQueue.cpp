#include "platform/FairJobQueue.h"

#include <algorithm>

namespace qv {

void FairJobQueue::queueTurn(const std::string& name, ClientJobs& client) {
  if (client.waiting || client.jobs.empty() || client.running >= kMaxRunningPerClient) return;
  client.waiting = true;
  waiting_.push_back(name);
}

void FairJobQueue::push(WorkerJob job) {
  std::string name = job.client;
  ClientJobs& client = clients_[name];
  client.jobs.push_back(std::move(job));
  queueTurn(name, client);
}

bool FairJobQueue::hasStartableBrief() const {
  return std::any_of(waiting_.begin(), waiting_.end(), [this](const std::string& name) {
    const ClientJobs& client = clients_.at(name);
    return client.jobs.front().brief;
  });
}

std::optional<WorkerJob> FairJobQueue::takeNext(std::vector<WorkerJob>& dropped, bool briefOnly) {
  while (!waiting_.empty()) {
    // The first client in line with the fewest jobs running (of those whose
    // next job is brief, when only those may start).
    auto takes = [&](const std::string& name) {
      return !briefOnly || clients_[name].jobs.front().brief;
    };
    auto turn = std::find_if(waiting_.begin(), waiting_.end(), takes);
    if (turn == waiting_.end()) return std::nullopt;
    for (auto it = turn; it != waiting_.end(); ++it) {
      if (takes(*it) && clients_[*it].running < clients_[*turn].running) turn = it;
      if (clients_[*turn].running == 0) break;
    }
    std::string name = std::move(*turn);
    waiting_.erase(turn);
    ClientJobs& client = clients_[name];
    client.waiting = false;
    std::optional<WorkerJob> job;
    while (!client.jobs.empty() && !job && takes(name)) {
      job = std::move(client.jobs.front());
      client.jobs.pop_front();
      if (job->clientGone && job->clientGone()) {
        dropped.push_back(std::move(*job));
        job.reset();
      }
    }
    if (!job) {
      if (client.jobs.empty() && client.running == 0) {
        clients_.erase(name);
      } else {
        queueTurn(name, client);  // a long job is next: back in line for it
      }
      continue;
    }
    ++client.running;
    ++running_;
    queueTurn(name, client);  // at the back of the line
    return job;
  }
  return std::nullopt;
}

void FairJobQueue::finished(const std::string& name) {
  auto found = clients_.find(name);
  // An unmatched call is ignored, so the unsigned counts cannot wrap below zero.
  if (found == clients_.end() || found->second.running == 0) return;
  ClientJobs& client = found->second;
  --client.running;
  --running_;
  if (client.running == 0 && client.jobs.empty()) {
    clients_.erase(found);
    return;
  }
  queueTurn(name, client);
}

size_t FairJobQueue::queuedJobs() const {
  size_t total = 0;
  for (const auto& [name, client] : clients_) total += client.jobs.size();
  return total;
}

}  // namespace qv
