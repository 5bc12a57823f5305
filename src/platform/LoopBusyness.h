#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace qv {

// Which event loops have lately been busy: each loop's thread CPU time is
// looked at again at most once a `window`, and a loop that used more than
// half of the time since the last look counts as busy. Not thread-safe: one
// queue asks.
class LoopBusyness {
 public:
  using CpuTime = std::function<std::optional<std::chrono::nanoseconds>(size_t loop)>;

  // The pool's loops (loopCpuTime).
  explicit LoopBusyness(size_t loops);
  LoopBusyness(size_t loops, CpuTime cpuTime, std::chrono::milliseconds window);

  const std::vector<bool>& busyLoops(std::chrono::steady_clock::time_point now);

 private:
  CpuTime cpuTime_;
  std::chrono::milliseconds window_;
  std::optional<std::chrono::steady_clock::time_point> lastLook_;
  std::vector<std::optional<std::chrono::nanoseconds>> lastCpu_;
  std::vector<bool> busy_;
};

}  // namespace qv
