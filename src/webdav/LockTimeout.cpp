#include "webdav/LockTimeout.h"

#include <algorithm>
#include <cstdint>

#include "support/HeaderFields.h"
#include "support/Text.h"

namespace qv {

std::optional<std::string> grantedLockTimeout(std::string_view rest) {
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    // Advanced before the entry is judged, so every "continue" below moves on to the next one.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
      entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (equalsIgnoringCase(entry, "Infinite")) return "Infinite";
    constexpr std::string_view kSecond = "Second-";
    // A bare "Second-" is refused here, because all_of is true for no digits.
    if (entry.size() <= kSecond.size() || !startsWithIgnoringCase(entry, kSecond)) continue;
    std::string_view digits = entry.substr(kSecond.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    constexpr uint64_t kMaxSeconds = 4294967295u;
    uint64_t seconds = 0;
    // Capping at each digit keeps the product within 64 bits: "Second-5000000000" gives
    // 4294967295.
    for (char c : digits)
      seconds = std::min(kMaxSeconds, seconds * 10 + static_cast<uint64_t>(c - '0'));
    return std::string(kSecond) + std::to_string(seconds);
  }
  return std::nullopt;
}

}  // namespace qv
