#include "support/QvRange.h"

#include <algorithm>
#include <cstddef>

#include "support/QvNumber.h"

namespace qv {

QvRange QvMakeRange(uint64_t location, uint64_t length) {
  return QvRange{location, length};
}

uint64_t QvMaxRange(QvRange range) {
  return range.location + range.length;
}

QvRange QvUnionRange(QvRange a, QvRange b) {
  uint64_t location = std::min(a.location, b.location);
  uint64_t end = std::max(QvMaxRange(a), QvMaxRange(b));
  return QvMakeRange(location, end - location);
}

QvRange QvIntersectionRange(QvRange a, QvRange b) {
  // Strict tests: ranges that merely touch meet in an empty range at the
  // meeting point rather than at location 0.
  if (QvMaxRange(a) < b.location || QvMaxRange(b) < a.location) return QvMakeRange(0, 0);
  uint64_t location = std::max(a.location, b.location);
  uint64_t end = std::min(QvMaxRange(a), QvMaxRange(b));
  return QvMakeRange(location, end - location);
}

std::string QvStringFromRange(QvRange range) {
  return "{" + std::to_string(range.location) + ", " + std::to_string(range.length) + "}";
}

namespace {

bool isNumberChar(char c) {
  return c == '+' || (c >= '0' && c <= '9');
}

// The next run of "+" and digit characters at or after `pos`, skipping every
// other character; empty when there is none.
std::string_view nextRun(std::string_view text, size_t& pos) {
  while (pos < text.size() && !isNumberChar(text[pos])) ++pos;
  size_t start = pos;
  while (pos < text.size() && isNumberChar(text[pos])) ++pos;
  return text.substr(start, pos - start);
}

}  // namespace

QvRange QvRangeFromString(std::string_view text) {
  QvRange range;
  size_t pos = 0;
  // The stored value is used even when the parse reports failure: it is 0 for
  // a run without digits and the largest value for one that overflows.
  if (auto run = nextRun(text, pos); !run.empty())
    QvNumber::parseStringIntoUInt64(run, &range.location);
  if (auto run = nextRun(text, pos); !run.empty())
    QvNumber::parseStringIntoUInt64(run, &range.length);
  return range;
}

int QvRangeCompare(const QvRange& a, const QvRange& b) {
  if (a.location != b.location) return a.location < b.location ? -1 : 1;
  if (a.length != b.length) return a.length < b.length ? -1 : 1;
  return 0;
}

}  // namespace qv
