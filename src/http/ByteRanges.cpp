#include "http/ByteRanges.h"

#include <algorithm>

#include "support/HeaderFields.h"
#include "support/QvNumber.h"
#include "support/Text.h"

namespace qv {
namespace {

// More ranges than this in one field, or a multipart reply larger than the
// body by more than the margin, and the whole body is sent instead.
constexpr size_t kMaxRanges = 100;
constexpr uint64_t kMultipartMargin = 1024;
constexpr size_t kBoundaryLength = 36;  // the connection's boundaries are UUID texts

}  // namespace

std::string byteRangeText(const QvRange& r) {
  return std::to_string(r.location) + "-" + std::to_string(r.location + r.length - 1);
}

uint64_t multipartBodyLength(const std::vector<QvRange>& ranges, uint64_t length,
                             size_t boundaryLength) {
  // Each part: CRLF "--" boundary CRLF, its Content-Range field, CRLF, the
  // bytes; then CRLF "--" boundary "--" CRLF.
  const size_t fixedPartHeader =
      std::string_view("\r\n--\r\nContent-Range: bytes /\r\n\r\n").size() + boundaryLength +
      std::to_string(length).size();
  uint64_t total = std::string_view("\r\n----\r\n").size() + boundaryLength;
  for (const QvRange& r : ranges) total += fixedPartHeader + byteRangeText(r).size() + r.length;
  return total;
}

ByteRangeSet parseRangeField(std::string_view field, uint64_t length) {
  ByteRangeSet set;
  size_t eq = field.find('=');
  if (eq == std::string_view::npos) return set;
  std::string_view unit = trimBlanks(field.substr(0, eq));
  std::string_view rangeSet = trimBlanks(field.substr(eq + 1));
  if (!equalsIgnoringCase(unit, "bytes")) return set;

  std::vector<QvRange> list;
  // Ranges that start at or past the end: left out, while the others are
  // served (RFC 9110 14.1.1); when nothing else is left, the reply is 416.
  bool startsPastEnd = false;
  for (size_t count = 0;; ++count) {
    // Many small ranges cost the server more than the whole body would
    // (RFC 9110 14.2): the field is then ignored.
    if (count == kMaxRanges) return set;
    size_t comma = rangeSet.find(',');
    std::string_view piece = rangeSet.substr(0, comma);
    size_t dash = piece.find('-');
    if (dash == std::string_view::npos) {
      uint64_t n = 0;
      if (!QvNumber::parseStringIntoUInt64(piece, &n)) return set;
      if (n >= length) {
        startsPastEnd = true;
      } else {
        list.push_back(QvMakeRange(n, 1));
      }
    } else {
      uint64_t m = 0, n = 0;
      bool hasLeft = QvNumber::parseStringIntoUInt64(piece.substr(0, dash), &m);
      bool hasRight = QvNumber::parseStringIntoUInt64(piece.substr(dash + 1), &n);
      if (!hasLeft && !hasRight) return set;
      if (!hasLeft) {
        if (n < 1 || n > length) return set;
        list.push_back(QvMakeRange(length - n, n));
      } else if (m >= length) {
        if (hasRight && m > n) return set;
        startsPastEnd = true;
      } else if (!hasRight) {
        list.push_back(QvMakeRange(m, length - m));
      } else {
        if (m > n || n >= length) return set;
        list.push_back(QvMakeRange(m, n - m + 1));
      }
    }
    if (comma == std::string_view::npos) break;
    rangeSet.remove_prefix(comma + 1);
  }
  if (list.empty()) {
    set.unsatisfiable = startsPastEnd;
    return set;
  }
  std::sort(list.begin(), list.end(),
            [](const QvRange& a, const QvRange& b) { return QvRangeCompare(a, b) < 0; });
  // Sorted by start, two ranges share a byte only if neighbours do.
  for (size_t i = 1; i < list.size(); ++i)
    if (QvIntersectionRange(list[i - 1], list[i]).length > 0) return set;
  if (list.size() > 1 &&
      multipartBodyLength(list, length, kBoundaryLength) > length + kMultipartMargin)
    return set;
  set.ranges = std::move(list);
  return set;
}

}  // namespace qv
