#include "platform/transport/Deadlines.h"

namespace qv {
namespace {
class SteadyClock final : public DeadlineClock {
 public:
  DeadlineTime now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const DeadlineClock& DeadlineClock::steady() {
  static const SteadyClock clock;
  return clock;
}

void DeadlineSet::arm(DeadlineKind kind, std::chrono::milliseconds after) {
  Slot& s = slot(kind);
  s.armed = true;
  s.due = clock_.now() + after;
  waitForEarliest();
}

void DeadlineSet::cancelAll() {
  for (Slot& s : slots_) s.armed = false;
  if (waiting_) timer_.cancel();
}

bool DeadlineSet::waitEnded(uint64_t wait) {
  if (wait != waits_) return false;
  waiting_ = false;
  return true;
}

void DeadlineSet::waitForEarliest() {
  std::optional<DeadlineTime> earliest;
  for (const Slot& s : slots_)
    if (s.armed && (!earliest || s.due < *earliest)) earliest = s.due;
  if (!earliest) return;  // a wait still pending ends early and finds nothing due
  // A pending wait that ends no later wakes in time and waits on.
  if (waiting_ && waitingUntil_ <= *earliest) return;
  waiting_ = true;
  waitingUntil_ = *earliest;
  timer_.waitUntil(*earliest, ++waits_);
}

}  // namespace qv
