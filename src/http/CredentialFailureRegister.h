#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace qv {

// Failed credential checks by client address, so that password guessing
// costs time: after kFailureLimit failures from one address within kWindow,
// that address is refused until kWindow has passed since its last failure.
// Other addresses are unaffected.
//
// One register serves every connection of a server, on whichever thread
// they run, behind one mutex. It holds only addresses that failed within the
// last kWindow, at most `capacity` of them: when full, the address whose last
// failure is oldest (the one whose refusal would end first) makes room.
class CredentialFailureRegister {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFailureLimit = 10;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr size_t kDefaultCapacity = 4096;

  // `now` tells the time (tests pass a clock of their own).
  explicit CredentialFailureRegister(std::function<Clock::time_point()> now = Clock::now,
                                     size_t capacity = kDefaultCapacity);

  // Absent while `address` may try its credentials; otherwise how long it
  // must wait before it may again (whole seconds, at least one).
  std::optional<std::chrono::seconds> refusal(const std::string& address);
  // Records a failed check from `address`. True when this failure begins a
  // refusal: the one moment worth a line in the log.
  bool recordFailure(const std::string& address);

  // Whether any address is held; lets a caller skip finding out its client's
  // address while nobody has failed lately.
  bool holdsAnyAddress() const { return held_.load(std::memory_order_relaxed) > 0; }
  size_t heldAddressCount() const { return held_.load(std::memory_order_relaxed); }

 private:
  struct Failures {
    std::string address;
    // The latest failures, oldest first once the ring has wrapped.
    std::array<Clock::time_point, kFailureLimit> times{};
    size_t count = 0;  // recorded so far, up to kFailureLimit
    size_t next = 0;   // slot of the next failure
    Clock::time_point last{};
    Clock::time_point refusedUntil{};
  };
  using Order = std::list<Failures>;  // by last failure, oldest first

  // Drops the addresses whose last failure is a whole window old.
  void forgetQuietAddresses(Clock::time_point now);
  void forget(Order::iterator at);

  std::function<Clock::time_point()> now_;
  size_t capacity_;
  std::mutex mutex_;
  Order order_;
  std::unordered_map<std::string, Order::iterator> byAddress_;
  std::atomic<size_t> held_{0};
};

}  // namespace qv
