// Which loop a new connection goes to: fill in order, then the least busy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/ConnectionPlacement.h"

namespace qv {
namespace {

// Runs a script of opens ('o', placed where next() says) and closes ('0'..'9',
// on that queue) and returns where each open went.
std::string placements(ConnectionPlacement& placement, const std::string& script,
                       const std::vector<bool>& busy) {
  std::string placed;
  for (char step : script) {
    if (step == 'o') {
      size_t queue = placement.next(busy);
      placement.opened(queue);
      placed += static_cast<char>('0' + queue);
    } else {
      placement.closed(static_cast<size_t>(step - '0'));
    }
  }
  return placed;
}

TEST(ConnectionPlacement, FillsEachLoopInOrderThenSpreadsOverTheLeastBusy) {
  struct Case {
    size_t queues;
    size_t fill;
    std::string script;
    std::string placed;
    std::vector<bool> busy = {};
  };
  const Case cases[] = {
      // Three per loop first; once every loop has three, the fewest (lowest on a tie).
      {3, 3, "ooooooooooooo", "0001112220120"},
      // A close below the fill sends the next connection back to that loop.
      {3, 3, "oooooo0o1oo", "000111012"},
      // Every connection on the first loop gone: the first loop fills again.
      {2, 2, "ooo000o", "0010"},
      // No filling: the connections spread as they come, onto the emptiest loop.
      {3, 0, "oooo1oo", "012011"},
      // One loop takes everything.
      {1, 4, "oooooo", "000000"},
      // A close never seen as an open (after a stop) does not underflow.
      {2, 1, "1oo", "01"},
      // A busy loop is passed over while it has room...
      {3, 3, "oooo", "1112", {true, false, false}},
      // ...and once the others are full, the fewest among those not busy.
      {3, 1, "oooo", "1212", {true, false, false}},
      // All busy: the fewest connections, as if none were.
      {2, 1, "ooo", "010", {true, true}},
  };
  for (const Case& c : cases) {
    ConnectionPlacement placement(c.queues, c.fill);
    EXPECT_EQ(placements(placement, c.script, c.busy), c.placed)
        << c.queues << " queues, fill " << c.fill << ", script " << c.script;
  }
}

}  // namespace
}  // namespace qv
