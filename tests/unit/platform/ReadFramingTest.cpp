// What a read takes from the bytes received so far: up to a terminator within
// a maximum length, or an exact length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/transport/ReadFraming.h"

namespace qv::framing {
namespace {

// The view borrows the string's memory. Over a temporary, as with bytes(c.needle), it is valid
// only until the end of the full expression that makes the call.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(ReadFraming, FindsTheFirstTerminator) {
  struct Case {
    const char* text;
    const char* needle;
    long at;  // -1: not found
  };
  // The near misses matter most. In the fifth text the match tried at 0 fails on its fourth byte,
  // a second CR, and the real one starts at 3, so a search that skips too far after a partial
  // match would miss it. An empty needle matches at 0.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n", "\r\n", 14},
      {"a\r\nb\r\n", "\r\n", 1},
      {"\r\r\r\n", "\r\n", 2},
      {"head\r\n\r\n", "\r\n\r\n", 4},
      {"\r\n\r\r\n\r\n", "\r\n\r\n", 3},
      {"no end\r", "\r\n", -1},
      {"", "\r\n", -1},
      {"\n", "\r\n", -1},
      {"x", "x", 0},
      {"abc", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.needle);
    // The text needs a named string because the hit points into it and is measured against its
    // start after the call has returned.
    std::string text = c.text;
    const uint8_t* hit = findTerminator(bytes(text), bytes(c.needle));
    long at = hit ? hit - bytes(text).data() : -1;
    EXPECT_EQ(at, c.at);
  }
}

// Bytes arriving in pieces: after each piece the read is complete, waits for
// more, or has overflowed.
TEST(ReadFraming, TerminatorReadsOverPiecesAndTheirLimit) {
  using S = Frame::Status;
  struct Step {
    const char* arrived;
    S status;
    size_t length;
  };
  struct Case {
    const char* name;
    const char* terminator;
    size_t maxLength;
    std::vector<Step> steps;
  };
  // Lengths and limits both count the terminator: "GET /" plus CR LF gives 7. With a limit of 4,
  // "ab" and its line end just fit, while "abc" and its line end would need 5 and overflow,
  // although the terminator begins inside the limit.
  const std::vector<Case> cases = {
      {"whole line at once", "\r\n", 100, {{"GET /\r\nHost", S::Complete, 7}}},
      {"terminator split over two pieces",
       "\r\n",
       100,
       {{"GET /\r", S::NeedMore, 0}, {"\n", S::Complete, 7}}},
      {"blank line split three ways",
       "\r\n\r\n",
       100,
       {{"a\r\n", S::NeedMore, 0}, {"\r", S::NeedMore, 0}, {"\nrest", S::Complete, 5}}},
      {"terminator ending exactly at the limit", "\r\n", 4, {{"ab\r\n", S::Complete, 4}}},
      {"limit reached without terminator",
       "\r\n",
       4,
       {{"abc", S::NeedMore, 0}, {"d", S::Overflow, 0}}},
      {"terminator just past the limit", "\r\n", 4, {{"abcd\r\n", S::Overflow, 0}}},
      {"terminator straddling the limit", "\r\n", 4, {{"abc\r\n", S::Overflow, 0}}},
      {"a lone CR before the line end",
       "\r\n",
       100,
       {{"a\rb", S::NeedMore, 0}, {"\r\r\n", S::Complete, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string received;
    // Carried from step to step within a case, and equal to all bytes received after each
    // NeedMore. The search must still look back across it: after "GET /" and CR it is 6, yet the
    // terminator completed by the next LF starts at 5.
    size_t scanned = 0;
    for (const Step& step : c.steps) {
      // Appending may move the string's storage, so the view is made afresh for each step.
      received += step.arrived;
      Frame frame = toTerminator(bytes(received), bytes(c.terminator), c.maxLength, scanned);
      EXPECT_EQ(frame.status, step.status) << "after " << received.size() << " bytes";
      if (step.status == S::Complete) {
        EXPECT_EQ(frame.length, step.length);
      }
      if (step.status == S::NeedMore) {
        EXPECT_EQ(scanned, received.size());
      }
    }
  }
}

// The first argument is what has been received, the second what is wanted. Surplus bytes do not
// lengthen the frame, 10 against 4 gives 4, and a read of length zero completes with nothing
// received.
TEST(ReadFraming, LengthReadsTakeExactlyTheirLength) {
  EXPECT_EQ(toLength(3, 4).status, Frame::Status::NeedMore);
  EXPECT_EQ(toLength(4, 4).status, Frame::Status::Complete);
  EXPECT_EQ(toLength(4, 4).length, 4u);
  EXPECT_EQ(toLength(10, 4).length, 4u);
  EXPECT_EQ(toLength(0, 0).status, Frame::Status::Complete);
}

}  // namespace
}  // namespace qv::framing
