#pragma once

#include <cstddef>
#include <vector>

namespace qv {

// Which loop's queue takes a new connection. Loops are filled in order, up to
// `fillBeforeSpreading` connections each, before the next is used, and a loop
// lately busy is passed over while another is not; once every loop that is
// not busy holds that many, the one of them with the fewest takes it. A loop
// that serves several connections wakes once for several requests and stays
// warm, where a handful of connections spread over every core costs a sleep
// and a wake-up per request on both ends; load that keeps a loop busy (many
// connections, or handshakes) still reaches every loop.
class ConnectionPlacement {
 public:
  ConnectionPlacement(size_t queues, size_t fillBeforeSpreading);

  // The queue index for the next connection; `busy` (one per queue, may be
  // empty) marks the loops lately busy.
  size_t next(const std::vector<bool>& busy = {}) const;
  void opened(size_t queue);
  void closed(size_t queue);
  // How many connections each queue holds.
  const std::vector<size_t>& counts() const { return counts_; }

 private:
  std::vector<size_t> counts_;
  size_t fill_;
};

}  // namespace qv
