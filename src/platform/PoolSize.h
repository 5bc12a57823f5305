#pragma once

#include <optional>
#include <string_view>

namespace qv {

// The number of event-loop threads: `requested` (the QUORVALIS_THREADS
// setting) when it is a whole number from 1 to 256, otherwise one per core
// the process may run on (`usableCores`, at least 1).
int poolSizeFor(std::optional<std::string_view> requested, int usableCores);

// The cores this process may run on (sched_getaffinity), at least 1.
int usableCoreCount();

}  // namespace qv
