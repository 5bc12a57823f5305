// The framing of a request body: lengths, chunk-size lines and trailer lines
// are read strictly, so that no proxy in front of us can read them otherwise.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "http/BodyFraming.h"

namespace qv {
namespace {

constexpr uint64_t kLargest = UINT64_MAX;

struct LengthCase {
  std::string value;
  std::optional<uint64_t> expected;  // absent: refused
};

TEST(BodyFraming, ContentLength) {
  const LengthCase cases[] = {
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {" 5\t", 5},
      {"5, 5", 5},
      {"5,5 ,  5", 5},
      {"18446744073709551609", kMaxContentLength},
      {"000018446744073709551609", kMaxContentLength},
      // All ones marks a chunked body inside the connection: never a length.
      {"18446744073709551610", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"18446744073709551616", std::nullopt},  // beyond 64 bits
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {"0x10", std::nullopt},
      {"5 5", std::nullopt},
      {"5a", std::nullopt},
      {"5, 6", std::nullopt},  // lengths that differ
      {"5,", std::nullopt},    // an empty element
      {",5", std::nullopt},
      {"5,,5", std::nullopt},
      {std::string("5\0", 2), std::nullopt},
  };
  for (const LengthCase& c : cases) EXPECT_EQ(parseContentLength(c.value), c.expected) << c.value;
}

TEST(BodyFraming, ChunkSizeLine) {
  const LengthCase cases[] = {
      {"0\r\n", 0},
      {"a\r\n", 10},
      {"FF\r\n", 255},
      {"00010\r\n", 16},
      {"1a;name=value\r\n", 26},
      {"1a ; name\r\n", 26},
      {"1a\t;x\r\n", 26},
      {"5   \r\n", 5},
      {"ffffffffffffffff\r\n", kLargest},
      {"10000000000000000\r\n", std::nullopt},  // beyond 64 bits
      {"\r\n", std::nullopt},
      {" 5\r\n", std::nullopt},
      {"+5\r\n", std::nullopt},
      {"-5\r\n", std::nullopt},
      {"0x5\r\n", std::nullopt},
      {"5 x\r\n", std::nullopt},
      {"5g\r\n", std::nullopt},
      {";x\r\n", std::nullopt},
      {"5", std::nullopt},           // no line end
      {"5\n", std::nullopt},         // a bare LF
      {"5\r\r\n", std::nullopt},     // a CR inside the line
      {"5;a\nb\r\n", std::nullopt},  // an LF inside an extension
  };
  for (const LengthCase& c : cases) EXPECT_EQ(parseChunkSizeLine(c.value), c.expected) << c.value;
}

TEST(BodyFraming, TrailerLines) {
  struct Case {
    const char* line;
    TrailerLine expected;
  };
  const Case cases[] = {
      {"\r\n", TrailerLine::End},
      {"Expires: never\r\n", TrailerLine::Field},
      {"X-Checksum:\r\n", TrailerLine::Field},
      {"X:\tv  \r\n", TrailerLine::Field},
      {" folded: no\r\n", TrailerLine::Malformed},
      {"no colon\r\n", TrailerLine::Malformed},
      {"Bad Name: v\r\n", TrailerLine::Malformed},
      {": no name\r\n", TrailerLine::Malformed},
      {"X: a\rb\r\n", TrailerLine::Malformed},
      {"X: v", TrailerLine::Malformed},  // no line end
      {"", TrailerLine::Malformed},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyTrailerLine(c.line), c.expected) << c.line;
}

TEST(BodyFraming, OnlyChunkedIsUnderstood) {
  for (const char* value : {"chunked", "Chunked", " CHUNKED\t"})
    EXPECT_TRUE(isChunkedTransferCoding(value)) << value;
  for (const char* value :
       {"", "gzip", "gzip, chunked", "chunked, chunked", "chunked;q=1", "identity", "chunke"})
    EXPECT_FALSE(isChunkedTransferCoding(value)) << value;
}

}  // namespace
}  // namespace qv
