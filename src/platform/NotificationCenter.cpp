#include "platform/NotificationCenter.h"

#include <algorithm>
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
  auto slot = std::make_shared<Slot>();
  slot->observer = std::move(observer);
  std::lock_guard lock(mutex_);
  uint64_t token = nextToken_++;
  entries_.push_back({token, name, std::move(slot)});
  return token;
}

void NotificationCenter::removeObserver(uint64_t token) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [token](const Entry& e) { return e.token == token; });
    if (it == entries_.end()) return;
    slot = std::move(it->slot);
    entries_.erase(it);
  }
  std::lock_guard running(slot->running);
  slot->removed = true;
}

void NotificationCenter::post(const std::string& name, const void* sender) {
  // Observers run outside the lock so that they may add or remove observers.
  std::vector<std::shared_ptr<Slot>> matching;
  {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_)
      if (e.name == name) matching.push_back(e.slot);
  }
  for (auto& slot : matching) {
    std::lock_guard running(slot->running);
    if (!slot->removed) slot->observer(sender);
  }
}

}  // namespace qv
