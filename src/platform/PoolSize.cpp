#include "platform/PoolSize.h"

#include <sched.h>

#include <charconv>

namespace qv {
namespace {
constexpr int kMostThreads = 256;
}  // namespace

int poolSizeFor(std::optional<std::string_view> requested, int usableCores) {
  if (requested) {
    int value = 0;
    const char* end = requested->data() + requested->size();
    auto [stop, error] = std::from_chars(requested->data(), end, value);
    if (error == std::errc() && stop == end && value >= 1 && value <= kMostThreads) return value;
  }
  return usableCores < 1 ? 1 : usableCores;
}

int usableCoreCount() {
  // The cores this process may use, not the machine's: a container or a
  // `taskset` gives it fewer, and more threads than cores only take turns.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count < 1 ? 1 : count;
}

}  // namespace qv
