/*
 * Runs tables of text through the unsigned and signed 64-bit parsers of QvNumber and checks both
 * the returned flag and the number written. Each row goes to two parsers of the same signedness,
 * which must agree.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "support/QvNumber.h"

namespace qv {
namespace {

constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();
constexpr int64_t kSMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kSMin = std::numeric_limits<int64_t>::min();

struct UnsignedCase {
  std::optional<std::string_view> text;
  // Expected in the output even when ok is false: 0 if no number was found, the limit if it was
  // out of range.
  uint64_t value;
  bool ok;
};

// The range check applies to the digits before the sign does: "-18446744073709551615" becomes 2^64
// - (2^64 - 1) = 1, while one more fails and gives the maximum. The literal with the NUL is split
// because "\03" would be read as a single octal escape.
const UnsignedCase kUnsignedCases[] = {
    {"123abc", 123, true},
    {"  +7", 7, true},
    {"\t\n\v\f\r 5", 5, true},
    {"", 0, false},
    {"abc", 0, false},
    {std::nullopt, 0, false},
    {"+", 0, false},
    {"-", 0, false},
    {" - 5", 0, false},  // no digit directly after the sign
    {"0x10", 0, true},
    {"-1", kUMax, true},  // negation modulo 2^64
    {"-0", 0, true},
    {"-18446744073709551615", 1, true},
    {"18446744073709551615", kUMax, true},
    {"18446744073709551616", kUMax, false},
    {"-18446744073709551616", kUMax, false},
    {"000000000000000000000000042", 42, true},
    {"99999999999999999999999999", kUMax, false},
    {std::string_view("12\0"
                      "3",
                      4),
     12, true},
};

TEST(QvNumberTest, UnsignedParsers) {
  for (const auto& c : kUnsignedCases) {
    SCOPED_TRACE(c.text ? std::string(*c.text) : "(absent)");
    // No row expects 999, so it shows up if a parser returns without writing its output.
    uint64_t value = 999;
    EXPECT_EQ(QvNumber::parseStringIntoUInt64(c.text, &value), c.ok);
    EXPECT_EQ(value, c.value);
    value = 999;
    EXPECT_EQ(QvNumber::parseStringIntoNSUInteger(c.text, &value), c.ok);
    EXPECT_EQ(value, c.value);
  }
}

struct SignedCase {
  std::optional<std::string_view> text;
  int64_t value;
  bool ok;
};

// The limits are not symmetric: 9223372036854775808 is one too large and stops at the maximum, but
// with a minus sign it is exactly the minimum and succeeds.
const SignedCase kSignedCases[] = {
    {"123abc", 123, true},
    {"  -7", -7, true},
    {"  +7", 7, true},
    {"", 0, false},
    {"abc", 0, false},
    {std::nullopt, 0, false},
    {"-", 0, false},
    {"0x10", 0, true},
    {"9223372036854775807", kSMax, true},
    {"9223372036854775808", kSMax, false},
    {"-9223372036854775808", kSMin, true},
    {"-9223372036854775809", kSMin, false},
    {"99999999999999999999999999", kSMax, false},
    {"-99999999999999999999999999", kSMin, false},
};

TEST(QvNumberTest, SignedParsers) {
  for (const auto& c : kSignedCases) {
    SCOPED_TRACE(c.text ? std::string(*c.text) : "(absent)");
    int64_t value = 999;
    EXPECT_EQ(QvNumber::parseStringIntoSInt64(c.text, &value), c.ok);
    EXPECT_EQ(value, c.value);
    value = 999;
    EXPECT_EQ(QvNumber::parseStringIntoNSInteger(c.text, &value), c.ok);
    EXPECT_EQ(value, c.value);
  }
}

}  // namespace
}  // namespace qv
