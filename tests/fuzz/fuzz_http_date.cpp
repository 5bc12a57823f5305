// HTTP dates: a date that reads, written again, reads back the same second;
// any second of years 0 to 9999 written reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "support/HttpDate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (std::optional<time_t> t = qv::parseHttpDate(input)) {
    std::string text = qv::httpDateString(*t);
    if (text.size() != 29 || qv::parseHttpDate(text) != t) abort();
  }

  if (size >= sizeof(int64_t)) {
    int64_t seconds;
    std::memcpy(&seconds, data, sizeof seconds);
    // Years 0 to 9999, the four digits IMF-fixdate has.
    constexpr int64_t kFirst = -62167219200;  // 0000-01-01
    constexpr int64_t kEnd = 253402300800;    // 10000-01-01
    time_t t =
        static_cast<time_t>(kFirst + static_cast<int64_t>(static_cast<uint64_t>(seconds) %
                                                          static_cast<uint64_t>(kEnd - kFirst)));
    std::string text = qv::httpDateString(t);
    if (qv::parseHttpDate(text) != t) abort();
  }
  return 0;
}
