#include "platform/LoopBusyness.h"

#include <utility>

#include "platform/Runtime.h"

namespace qv {
namespace {
// Long enough to average over many requests, short enough that a burst of
// handshakes moves on to the next loop within a few dozen of them.
constexpr std::chrono::milliseconds kLookAgainAfter{25};
}  // namespace

LoopBusyness::LoopBusyness(size_t loops)
    : LoopBusyness(
          loops, [](size_t loop) { return loopCpuTime(static_cast<int>(loop)); }, kLookAgainAfter) {
}

LoopBusyness::LoopBusyness(size_t loops, CpuTime cpuTime, std::chrono::milliseconds window)
    : cpuTime_(std::move(cpuTime)), window_(window), lastCpu_(loops), busy_(loops, false) {}

const std::vector<bool>& LoopBusyness::busyLoops(std::chrono::steady_clock::time_point now) {
  if (lastLook_ && now - *lastLook_ < window_) return busy_;
  for (size_t i = 0; i < busy_.size(); ++i) {
    std::optional<std::chrono::nanoseconds> used = cpuTime_(i);
    busy_[i] = lastLook_ && used && lastCpu_[i] && (*used - *lastCpu_[i]) * 2 > now - *lastLook_;
    lastCpu_[i] = used;
  }
  lastLook_ = now;
  return busy_;
}

}  // namespace qv
