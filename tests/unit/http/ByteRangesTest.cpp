// Reading a "Range" field against a body's length: which parts are sent, and
// when the field is ignored or answered 416.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/ByteRanges.h"

namespace qv {
namespace {

struct RangeCase {
  const char* field;
  std::vector<QvRange> expected;  // empty: the field is ignored
  bool unsatisfiable = false;
};

TEST(ByteRanges, FieldsAgainstAThousandBytes) {
  const RangeCase cases[] = {
      {"bytes=0-499", {{0, 500}}},
      {"bytes=-200", {{800, 200}}},
      {"bytes=-1000", {{0, 1000}}},
      {"bytes=-1001", {}},
      {"bytes=-0", {}},
      {"bytes=900-", {{900, 100}}},
      {"bytes=1000-", {}, true},
      {"bytes=5", {{5, 1}}},
      {"bytes=0-0", {{0, 1}}},
      {"bytes=10-5", {}},
      {"bytes=0-1000", {}},
      {"BYTES=0-9", {{0, 10}}},
      {" bytes = 0-9", {{0, 10}}},
      {"items=0-9", {}},
      {"bytes=500-599,0-99", {{0, 100}, {500, 100}}},
      {"bytes=0-100,100-200", {}},
      {"bytes=0-99,100-199", {{0, 100}, {100, 100}}},
      {"bytes=", {}},
      {"bytes=-", {}},
      {"bytes=abc", {}},
      {"bytes0-9", {}},
      // Past the end: left out while another range remains, else 416.
      {"bytes=1000-1999", {}, true},
      {"bytes=2000", {}, true},
      {"bytes=1000-,2000-2999", {}, true},
      {"bytes=5000-10,0-9", {}},  // a past-the-end range that is invalid
      {"bytes=0-9,1000-", {{0, 10}}},
      {"bytes=0-9,x", {}},
  };
  for (const RangeCase& rc : cases) {
    SCOPED_TRACE(rc.field);
    ByteRangeSet set = parseRangeField(rc.field, 1000);
    EXPECT_EQ(set.ranges, rc.expected);
    EXPECT_EQ(set.unsatisfiable, rc.unsatisfiable);
  }
  ByteRangeSet empty = parseRangeField("bytes=0-0", 0);
  EXPECT_TRUE(empty.ranges.empty()) << "empty body";
  EXPECT_TRUE(empty.unsatisfiable) << "empty body";
}

// "bytes=" and `count` ranges of `width` bytes, `gap` bytes apart, in
// descending order so the parser must sort them.
std::string spreadRanges(int count, uint64_t width, uint64_t gap) {
  std::string field = "bytes=";
  for (int i = count - 1; i >= 0; --i) {
    uint64_t first = static_cast<uint64_t>(i) * (width + gap);
    field += std::to_string(first) + "-" + std::to_string(first + width - 1);
    if (i > 0) field += ",";
  }
  return field;
}

// Range fields that would cost more than the whole body are ignored (RFC 9110
// 14.2): too many ranges, or a multipart reply much larger than the body.
TEST(ByteRanges, CountAndReplySizeDecideBetweenPartsAndTheWholeBody) {
  struct Case {
    const char* name;
    std::string field;
    uint64_t length;
    size_t parts;  // 0: ignored, the whole body is sent
  };
  const Case cases[] = {
      {"HundredLargeRanges", spreadRanges(100, 1000, 1000), 200000, 100},
      {"HundredAndOneRanges", spreadRanges(101, 1000, 1000), 202000, 0},
      // All but a little of the body in parts: their headers make the reply
      // larger than the whole body.
      {"PartsOutweighingTheBody", spreadRanges(100, 1000, 10), 101000, 0},
      {"SixHundredOneByteRanges", spreadRanges(600, 1, 7), 4900, 0},
      {"TwoSmallRangesOfAThousand", "bytes=500-599,0-99", 1000, 2},
      // Two parts whose headers outweigh the body by more than the margin.
      {"ManyTinyPartsOfASmallBody", spreadRanges(40, 1, 1), 80, 0},
      {"OverlapFoundAfterSorting", "bytes=900-950,0-10,20-30,940-999", 1000, 0},
      {"TouchingRangesAfterSorting", "bytes=100-199,0-99", 1000, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ByteRangeSet set = parseRangeField(tc.field, tc.length);
    EXPECT_FALSE(set.unsatisfiable);
    ASSERT_EQ(set.ranges.size(), tc.parts);
    for (size_t i = 1; i < tc.parts; ++i)
      EXPECT_LT(set.ranges[i - 1].location, set.ranges[i].location);
  }
}

TEST(ByteRanges, MultipartLengthCountsEveryPartHeader) {
  // "\r\n--" B "\r\nContent-Range: bytes 0-9/1000\r\n\r\n" + 10 bytes, the same
  // for 500-599, then "\r\n--" B "--\r\n", with a 36-character boundary B.
  uint64_t part1 = 4 + 36 + 2 + 29 + 4 + 10;
  uint64_t part2 = 4 + 36 + 2 + 33 + 4 + 100;
  EXPECT_EQ(multipartBodyLength({{0, 10}, {500, 100}}, 1000, 36), part1 + part2 + 4 + 36 + 4);
  EXPECT_EQ(byteRangeText({500, 100}), "500-599");
}

}  // namespace
}  // namespace qv
