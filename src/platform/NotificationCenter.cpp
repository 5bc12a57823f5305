#include "platform/NotificationCenter.h"

#include <memory>

namespace qv {

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never destroyed: a pool thread may still release the last server or
  // connection, which stops observing, while the process runs its exit-time
  // destructors.
  static NotificationCenter* center = new NotificationCenter();
  return *center;
}

uint64_t NotificationCenter::addObserver(const std::string& name, Observer observer) {
  std::lock_guard lock(mutex_);
  uint64_t token = nextToken_++;
  entries_.push_back({token, name, std::make_shared<Observer>(std::move(observer))});
  return token;
}

void NotificationCenter::removeObserver(uint64_t token) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [token](const Entry& e) { return e.token == token; });
}

void NotificationCenter::post(const std::string& name, const void* sender) {
  // Observers run outside the lock so that they may add or remove observers.
  std::vector<std::shared_ptr<Observer>> matching;
  {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_)
      if (e.name == name) matching.push_back(e.observer);
  }
  for (auto& o : matching) (*o)(sender);
}

}  // namespace qv
