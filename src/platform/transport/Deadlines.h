#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace qv {

using DeadlineTime = std::chrono::steady_clock::time_point;

// Where deadlines read the time: the steady clock, or a test's own.
class DeadlineClock {
 public:
  virtual ~DeadlineClock() = default;
  virtual DeadlineTime now() const = 0;
  static const DeadlineClock& steady();
};

// The one timer of a deadline set. A wait it replaces may still end later:
// the set tells the two apart by the wait's number.
class DeadlineTimer {
 public:
  virtual ~DeadlineTimer() = default;
  virtual void waitUntil(DeadlineTime until, uint64_t wait) = 0;
  virtual void cancel() = 0;
};

enum class DeadlineKind : uint8_t { Read, Write, Handshake };

// The time-outs of a connection's read, write batch and handshake on one
// timer. A busy connection arms and cancels its read deadline on every
// request, so arming only notes what is due; the timer waits for the earliest
// due deadline and, waking early, waits again. Only closing cancels it.
class DeadlineSet {
 public:
  DeadlineSet(const DeadlineClock& clock, DeadlineTimer& timer) : clock_(clock), timer_(timer) {}

  DeadlineTime now() const { return clock_.now(); }
  void arm(DeadlineKind kind, std::chrono::milliseconds after);
  void cancel(DeadlineKind kind) { slot(kind).armed = false; }
  bool armed(DeadlineKind kind) const { return slots_[index(kind)].armed; }
  // Disarms all and stops the timer: the connection closes.
  void cancelAll();

  // The timer's wait `wait` has ended; false when a later wait replaced it.
  bool waitEnded(uint64_t wait);
  // Disarms each deadline now due, in the order read, write, handshake, and
  // calls `onExpiry(kind)`, which may arm deadlines again and returns false
  // to stop (the connection closed); then waits for those still armed.
  template <class F>
  void expire(F&& onExpiry) {
    DeadlineTime t = clock_.now();
    for (uint8_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i].armed || t < slots_[i].due) continue;
      slots_[i].armed = false;
      if (!onExpiry(static_cast<DeadlineKind>(i))) return;
    }
    waitForEarliest();
  }

 private:
  struct Slot {
    bool armed = false;
    DeadlineTime due{};
  };
  static size_t index(DeadlineKind kind) { return static_cast<size_t>(kind); }
  Slot& slot(DeadlineKind kind) { return slots_[index(kind)]; }
  void waitForEarliest();

  const DeadlineClock& clock_;
  DeadlineTimer& timer_;
  std::array<Slot, 3> slots_{};
  bool waiting_ = false;  // a wait is pending, until waitingUntil_
  DeadlineTime waitingUntil_{};
  uint64_t waits_ = 0;  // the number of the live wait
};

}  // namespace qv
