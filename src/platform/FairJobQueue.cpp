/*
 * Keeps a queue of jobs per client and a line of clients that may start one. push and finished put
 * a client in line; takeNext removes it and puts it at the back if it may run more. The waiting
 * flag mirrors membership, so no client stands there twice. A taken job counts as running until
 * finished is called.
 */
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

std::optional<WorkerJob> FairJobQueue::takeNext(std::vector<WorkerJob>& dropped) {
  while (!waiting_.empty()) {
    // The first client in line with the fewest jobs running.
    auto turn = waiting_.begin();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      // The strict comparison keeps the earlier client among equals.
      if (clients_[*it].running < clients_[*turn].running) turn = it;
      if (clients_[*turn].running == 0) break;
    }
    std::string name = std::move(*turn);
    waiting_.erase(turn);
    ClientJobs& client = clients_[name];
    client.waiting = false;
    std::optional<WorkerJob> job;
    while (!client.jobs.empty() && !job) {
      job = std::move(client.jobs.front());
      client.jobs.pop_front();
      if (job->clientGone && job->clientGone()) {
        dropped.push_back(std::move(*job));
        job.reset();
      }
    }
    if (!job) {
      // With jobs still running the entry stays, because finished needs its count.
      if (client.running == 0) clients_.erase(name);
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
