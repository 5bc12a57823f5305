#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

// Decimal parsing into 64-bit integers: leading white space, an optional sign,
// the digits up to the first non-digit. False when no digit follows the sign or
// the value is out of range (the nearest limit is stored); absent text stores 0.
struct QvNumber {
  static bool parseStringIntoSInt64(std::optional<std::string_view> text, int64_t* out);
  static bool parseStringIntoUInt64(std::optional<std::string_view> text, uint64_t* out);
  static bool parseStringIntoNSInteger(std::optional<std::string_view> text, int64_t* out);
  static bool parseStringIntoNSUInteger(std::optional<std::string_view> text, uint64_t* out);
};

}  // namespace qv
