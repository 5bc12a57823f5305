#include "support/QvNumber.h"

#include <limits>

namespace qv {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct Scan {
  bool negative = false;
  bool digits = false;     // at least one digit after the optional sign
  bool overflow = false;   // the digits alone exceed 2^64 - 1
  uint64_t magnitude = 0;  // valid only when !overflow
};

// Leading white space, an optional sign, then the decimal digits up to the
// first byte that is not one; whatever follows is ignored.
Scan scanDecimal(std::string_view text) {
  Scan scan;
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) scan.negative = text[i++] == '-';
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    scan.digits = true;
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (scan.overflow) continue;
    if (scan.magnitude > (kMax - digit) / 10) {
      scan.overflow = true;
      continue;
    }
    scan.magnitude = scan.magnitude * 10 + digit;
  }
  return scan;
}

bool parseSigned(std::optional<std::string_view> text, int64_t* out) {
  *out = 0;
  if (!text) return false;
  Scan scan = scanDecimal(*text);
  if (!scan.digits) return false;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // |INT64_MIN| is one more than INT64_MAX.
  const uint64_t limit = scan.negative ? uint64_t(kMax) + 1 : uint64_t(kMax);
  if (scan.overflow || scan.magnitude > limit) {
    *out = scan.negative ? kMin : kMax;
    return false;
  }
  *out = scan.negative ? static_cast<int64_t>(0 - scan.magnitude)
                       : static_cast<int64_t>(scan.magnitude);
  return true;
}

bool parseUnsigned(std::optional<std::string_view> text, uint64_t* out) {
  *out = 0;
  if (!text) return false;
  Scan scan = scanDecimal(*text);
  if (!scan.digits) return false;
  if (scan.overflow) {
    *out = std::numeric_limits<uint64_t>::max();
    return false;
  }
  // A leading "-" negates modulo 2^64, as the C library's unsigned conversion does.
  *out = scan.negative ? 0 - scan.magnitude : scan.magnitude;
  return true;
}

}  // namespace

bool QvNumber::parseStringIntoSInt64(std::optional<std::string_view> text, int64_t* out) {
  return parseSigned(text, out);
}

bool QvNumber::parseStringIntoUInt64(std::optional<std::string_view> text, uint64_t* out) {
  return parseUnsigned(text, out);
}

bool QvNumber::parseStringIntoNSInteger(std::optional<std::string_view> text, int64_t* out) {
  return parseSigned(text, out);
}

bool QvNumber::parseStringIntoNSUInteger(std::optional<std::string_view> text, uint64_t* out) {
  return parseUnsigned(text, out);
}

}  // namespace qv
