// The Timeout field of a LOCK request: what is granted is canonical, within
// the grammar's bounds, and reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "webdav/LockTimeout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> granted = qv::grantedLockTimeout(input);
  if (!granted) return 0;
  if (*granted != "Infinite") {
    std::string_view seconds = std::string_view(*granted).substr(7);
    if (!granted->starts_with("Second-") || seconds.empty() || seconds.size() > 10 ||
        seconds.find_first_not_of("0123456789") != std::string_view::npos ||
        (seconds.size() > 1 && seconds.front() == '0') ||
        std::stoull(std::string(seconds)) > 4294967295u)
      abort();
  }
  if (qv::grantedLockTimeout(*granted) != granted) abort();
  return 0;
}
