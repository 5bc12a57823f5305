#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// A range of unsigned 64-bit offsets: the first byte and the number of bytes.
struct QvRange {
  uint64_t location = 0;
  uint64_t length = 0;
  bool operator==(const QvRange&) const = default;
};

QvRange QvMakeRange(uint64_t location, uint64_t length);
// One past the last byte (wraps in unsigned 64-bit arithmetic).
uint64_t QvMaxRange(QvRange range);
QvRange QvUnionRange(QvRange a, QvRange b);
QvRange QvIntersectionRange(QvRange a, QvRange b);
// "{location, length}"
std::string QvStringFromRange(QvRange range);
QvRange QvRangeFromString(std::string_view text);
// -1, 0 or 1: by location, then by length.
int QvRangeCompare(const QvRange& a, const QvRange& b);

// The boxed form, for lists that are sorted.
class QvRangeValue {
 public:
  static QvRangeValue valueWithQvRange(QvRange range) { return QvRangeValue(range); }
  QvRange rangeRecordValue() const { return range_; }
  int rangeRecordCompare(const QvRangeValue& other) const {
    return QvRangeCompare(range_, other.range_);
  }

 private:
  explicit QvRangeValue(QvRange range) : range_(range) {}
  QvRange range_;
};

}  // namespace qv
