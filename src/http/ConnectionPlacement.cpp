#include "http/ConnectionPlacement.h"

#include <algorithm>
#include <optional>

namespace qv {

ConnectionPlacement::ConnectionPlacement(size_t queues, size_t fillBeforeSpreading)
    : counts_(std::max<size_t>(queues, 1), 0), fill_(fillBeforeSpreading) {}

size_t ConnectionPlacement::next(const std::vector<bool>& busy) const {
  auto isBusy = [&](size_t i) { return i < busy.size() && busy[i]; };
  for (size_t i = 0; i < counts_.size(); ++i)
    if (counts_[i] < fill_ && !isBusy(i)) return i;
  // The fewest connections, among the loops not busy when there are any.
  std::optional<size_t> best;
  for (size_t i = 0; i < counts_.size(); ++i) {
    if (!best || (isBusy(*best) && !isBusy(i)) ||
        (isBusy(*best) == isBusy(i) && counts_[i] < counts_[*best]))
      best = i;
  }
  return *best;
}

void ConnectionPlacement::opened(size_t queue) {
  ++counts_[queue];
}

void ConnectionPlacement::closed(size_t queue) {
  if (counts_[queue] > 0) --counts_[queue];
}

}  // namespace qv
