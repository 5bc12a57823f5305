// The fields that say where a partial update's bytes go, and the client's
// modification time of an upload.
#include <gtest/gtest.h>

#include "webdav/PUTResponse.h"
#include "webdav/PartialUpdate.h"

namespace qv::test {
namespace {

using Kind = UpdateRange::Kind;

// A field's text and the range it must parse to. An absent range means the parser must refuse the
// text.
struct RangeCase {
  const char* field;
  std::optional<UpdateRange> expected;
};

// Both parsers have the same signature, so one loop serves both tables.
void expectRanges(const std::vector<RangeCase>& cases,
                  std::optional<UpdateRange> (*parse)(std::string_view)) {
  for (const auto& c : cases) {
    std::optional<UpdateRange> range = parse(c.field);
    // Both sides are dereferenced below, so a mismatch here has to end the run. The remaining rows
    // then go unchecked.
    ASSERT_EQ(range.has_value(), c.expected.has_value()) << c.field;
    if (!range) continue;
    // All four members are compared, so a parser must leave the numbers a kind does not use at
    // zero: "bytes=7-" gives first 7, last 0 and count 0.
    EXPECT_EQ(range->kind, c.expected->kind) << c.field;
    EXPECT_EQ(range->first, c.expected->first) << c.field;
    EXPECT_EQ(range->last, c.expected->last) << c.field;
    EXPECT_EQ(range->count, c.expected->count) << c.field;
  }
}

// The unit and "append" match in either case, and spaces around "append" are dropped, but a space
// or sign before a number is refused. First may equal last, as in 5-5, but not exceed it. The
// largest 64-bit number is accepted, and one more is refused instead of wrapping to 0.
TEST(PartialUpdateFields, UpdateRange) {
  expectRanges(
      {
          {"bytes=0-4", UpdateRange{Kind::Span, 0, 4, 0}},
          {"bytes=5-5", UpdateRange{Kind::Span, 5, 5, 0}},
          {"BYTES=7-", UpdateRange{Kind::Open, 7, 0, 0}},
          {"bytes=-3", UpdateRange{Kind::Suffix, 0, 0, 3}},
          {"append", UpdateRange{Kind::Append, 0, 0, 0}},
          {" Append ", UpdateRange{Kind::Append, 0, 0, 0}},
          {"bytes=18446744073709551615-", UpdateRange{Kind::Open, UINT64_MAX, 0, 0}},
          {"bytes=4-2", std::nullopt},
          {"bytes=-0", std::nullopt},
          {"bytes=-", std::nullopt},
          {"bytes=1-2,4-5", std::nullopt},
          {"bytes=+1-2", std::nullopt},
          {"bytes= 1-2", std::nullopt},
          {"bytes=18446744073709551616-", std::nullopt},
          {"bytes 1-2", std::nullopt},
          {"lines=1-2", std::nullopt},
          {"", std::nullopt},
      },
      parseUpdateRangeField);
}

TEST(PartialUpdateFields, ContentRange) {
  expectRanges(
      {
          {"bytes 0-4/5", UpdateRange{Kind::Span, 0, 4, 0}},
          {"bytes 10-19/*", UpdateRange{Kind::Span, 10, 19, 0}},
          {"bytes 10-19/100", UpdateRange{Kind::Span, 10, 19, 0}},
          {"bytes 0-4/4", std::nullopt},  // the total must lie past the range
          {"bytes 10-/*", std::nullopt},
          {"bytes -5/*", std::nullopt},
          {"bytes */100", std::nullopt},
          {"bytes 0-4", std::nullopt},
          {"bytes 4-0/*", std::nullopt},
          {"bytes=0-4/5", std::nullopt},
          {"bytes 0-4/x", std::nullopt},
      },
      parseContentRangeField);
}

// The fraction is scaled to nanoseconds: ".5" becomes 500000000, and of ".123456789123" nine
// digits count, giving 123456789. Digits are needed on both sides of a point.
TEST(PartialUpdateFields, ClientModificationTime) {
  struct Case {
    const char* value;
    std::optional<std::pair<time_t, long>> expected;
  } cases[] = {
      {"1500000000", std::pair<time_t, long>{1500000000, 0}},
      {" 1500000000 ", std::pair<time_t, long>{1500000000, 0}},
      {"0", std::pair<time_t, long>{0, 0}},
      {"1500000000.5", std::pair<time_t, long>{1500000000, 500000000}},
      {"1500000000.123456789123", std::pair<time_t, long>{1500000000, 123456789}},
      {"1500000000.", std::nullopt},
      {"1500000000.5x", std::nullopt},
      {".5", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1e9", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    HeaderFields headers;
    headers.set("X-OC-Mtime", c.value);
    std::optional<timespec> time = PUTResponse::clientModificationTime(headers);
    ASSERT_EQ(time.has_value(), c.expected.has_value()) << c.value;
    if (!time) continue;
    EXPECT_EQ(time->tv_sec, c.expected->first) << c.value;
    EXPECT_EQ(time->tv_nsec, c.expected->second) << c.value;
  }
  // A missing field gives the same absent result as a malformed one, so callers cannot tell the
  // two apart.
  EXPECT_FALSE(PUTResponse::clientModificationTime(HeaderFields()));
}

}  // namespace
}  // namespace qv::test
