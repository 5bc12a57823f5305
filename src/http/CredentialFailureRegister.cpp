#include "http/CredentialFailureRegister.h"

#include <algorithm>

namespace qv {

CredentialFailureRegister::CredentialFailureRegister(std::function<Clock::time_point()> now,
                                                     size_t capacity)
    : now_(std::move(now)), capacity_(std::max<size_t>(capacity, 1)) {}

std::optional<std::chrono::seconds> CredentialFailureRegister::refusal(const std::string& address) {
  std::lock_guard lock(mutex_);
  Clock::time_point now = now_();
  forgetQuietAddresses(now);
  auto found = byAddress_.find(address);
  if (found == byAddress_.end()) return std::nullopt;
  Clock::time_point until = found->second->refusedUntil;
  if (now >= until) return std::nullopt;
  // Rounded up: a client that waits as told finds the refusal over.
  auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
  return std::max(left, std::chrono::seconds(1));
}

bool CredentialFailureRegister::recordFailure(const std::string& address) {
  std::lock_guard lock(mutex_);
  Clock::time_point now = now_();
  forgetQuietAddresses(now);
  auto found = byAddress_.find(address);
  Order::iterator entry;
  if (found != byAddress_.end()) {
    entry = found->second;
    order_.splice(order_.end(), order_, entry);  // now the latest failure
  } else {
    if (order_.size() >= capacity_) forget(order_.begin());
    order_.push_back(Failures{address});
    entry = std::prev(order_.end());
    byAddress_.emplace(address, entry);
    held_.store(order_.size(), std::memory_order_relaxed);
  }
  Failures& f = *entry;
  f.times[f.next] = now;
  f.next = (f.next + 1) % kFailureLimit;
  f.count = std::min<size_t>(f.count + 1, kFailureLimit);
  f.last = now;
  // With the ring full, the slot written next holds the oldest of the last
  // kFailureLimit failures: all of them lie within the window when it does.
  bool limitReached = f.count == kFailureLimit && now - f.times[f.next] < kWindow;
  if (!limitReached) return false;
  bool beginsRefusal = now >= f.refusedUntil;
  f.refusedUntil = now + kWindow;
  return beginsRefusal;
}

void CredentialFailureRegister::forgetQuietAddresses(Clock::time_point now) {
  // A refusal ends a window after the last failure at the latest, so these
  // addresses carry nothing that still counts.
  while (!order_.empty() && now - order_.front().last >= kWindow) forget(order_.begin());
}

void CredentialFailureRegister::forget(Order::iterator at) {
  byAddress_.erase(at->address);
  order_.erase(at);
  held_.store(order_.size(), std::memory_order_relaxed);
}

}  // namespace qv
