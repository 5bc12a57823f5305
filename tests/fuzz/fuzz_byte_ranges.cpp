// Range fields: whatever the field, the parts are sorted, disjoint, inside
// the body and few enough to cost less than the body; written out again they
// read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/ByteRanges.h"

namespace {

constexpr size_t kMaxRanges = 100;
constexpr uint64_t kMultipartMargin = 1024;
constexpr size_t kBoundaryLength = 36;

// The body length from the first bytes: mostly small, so that ranges fall
// inside it, sometimes anything up to 2^64 - 1.
uint64_t lengthFrom(std::string_view& input) {
  if (input.empty()) return 0;
  uint8_t kind = static_cast<uint8_t>(input.front());
  input.remove_prefix(1);
  size_t bytes = kind & 0x80 ? 8 : 2;
  uint64_t length = 0;
  for (size_t i = 0; i < bytes && !input.empty(); ++i) {
    length = length << 8 | static_cast<uint8_t>(input.front());
    input.remove_prefix(1);
  }
  return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  uint64_t length = lengthFrom(input);

  qv::ByteRangeSet set = qv::parseRangeField(input, length);
  if (set.unsatisfiable && !set.ranges.empty()) abort();
  if (set.ranges.size() > kMaxRanges) abort();
  for (size_t i = 0; i < set.ranges.size(); ++i) {
    const qv::QvRange& r = set.ranges[i];
    if (r.length == 0 || r.location >= length || r.length > length - r.location) abort();
    if (i > 0 && set.ranges[i - 1].location + set.ranges[i - 1].length > r.location) abort();
    if (qv::QvRangeFromString(qv::QvStringFromRange(r)) != r) abort();
  }
  if (set.ranges.size() > 1 &&
      qv::multipartBodyLength(set.ranges, length, kBoundaryLength) > length + kMultipartMargin)
    abort();

  if (!set.ranges.empty()) {
    std::string again = "bytes=";
    for (const qv::QvRange& r : set.ranges) again += qv::byteRangeText(r) + ",";
    again.pop_back();
    qv::ByteRangeSet reread = qv::parseRangeField(again, length);
    if (reread.ranges != set.ranges || reread.unsatisfiable) abort();
  }
  return 0;
}
