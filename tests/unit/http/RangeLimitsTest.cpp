// Range fields that would cost more than the whole body are ignored (RFC 9110
// 14.2): too many ranges, or a multipart reply much larger than the body.
#include <gtest/gtest.h>

#include <string>

#include "http/HTTPConnection.h"

namespace qv {
namespace {

class RangeProbe : public HTTPConnection {
 public:
  using HTTPConnection::HTTPConnection;
  const std::optional<std::vector<QvRange>>& parsedRanges() const { return ranges_; }
};

std::shared_ptr<RangeProbe> probe() {
  auto config = std::make_shared<HTTPConfig>(std::weak_ptr<HTTPServer>(), std::string("/tmp"),
                                             SerialQueue::create("HTTPConnection"));
  return std::make_shared<RangeProbe>(nullptr, config);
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

TEST(RangeLimits, CountAndReplySizeDecideBetweenPartsAndTheWholeBody) {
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
  auto c = probe();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    bool accepted = c->parseRangeRequestWithContentLength(tc.field, tc.length);
    EXPECT_EQ(accepted, tc.parts > 0);
    if (accepted) {
      ASSERT_EQ(c->parsedRanges()->size(), tc.parts);
      for (size_t i = 1; i < tc.parts; ++i)
        EXPECT_LT((*c->parsedRanges())[i - 1].location, (*c->parsedRanges())[i].location);
    }
  }
}

}  // namespace
}  // namespace qv
