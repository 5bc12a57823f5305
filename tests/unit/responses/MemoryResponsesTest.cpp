// The responses that serve memory and redirections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "responses/HTTPDataResponse.h"
#include "responses/HTTPRedirectResponse.h"

namespace qv {
namespace {

// Each read moves the offset on by what it handed out, and the pieces point into the buffer given
// at creation. body stays in scope so that its address can be compared with theirs.
TEST(HTTPDataResponse, HandsOutViewsOfItsBuffer) {
  Data body = Data::fromString(std::string_view("abcdefghij"));
  auto response = HTTPDataResponse::create(body);
  EXPECT_EQ(response->contentLength(), 10u);
  EXPECT_FALSE(response->isDone());

  auto first = response->readDataOfLength(4);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->string(), "abcd");
  EXPECT_EQ(first->bytes(), body.bytes());  // no copy
  EXPECT_EQ(response->offset(), 4u);

  auto rest = response->readDataOfLength(100);  // more than remains
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->string(), "efghij");
  // The view starts 4 bytes in, where the first read left the offset; the request for 100 is cut
  // to the 6 bytes left.
  EXPECT_EQ(rest->bytes(), body.bytes() + 4);
  EXPECT_TRUE(response->isDone());
}

TEST(HTTPDataResponse, RepositionsForRanges) {
  struct Case {
    uint64_t offset;
    uint64_t length;
    std::string expected;
    bool done;
  };
  // Offset 2 with length 4 stops at 6 of 10, so more is to come; offset 9 is cut to the last byte.
  // At 10 or beyond, a read still gives a piece, though an empty one.
  const std::vector<Case> cases = {
      {0, 10, "abcdefghij", true}, {2, 4, "cdef", false}, {9, 5, "j", true},
      {10, 5, "", true},           {12, 5, "", false},
  };
  for (const auto& c : cases) {
    auto response = HTTPDataResponse::create(Data::fromString(std::string_view("abcdefghij")));
    response->setOffset(c.offset);
    auto piece = response->readDataOfLength(c.length);
    ASSERT_TRUE(piece) << c.offset;
    EXPECT_EQ(piece->string(), c.expected) << c.offset;
    EXPECT_EQ(response->isDone(), c.done) << c.offset;
  }
}

TEST(HTTPDataResponse, EmptyBufferIsDoneAtOnce) {
  auto response = HTTPDataResponse::create(Data());
  EXPECT_EQ(response->contentLength(), 0u);
  EXPECT_TRUE(response->isDone());
}

// Both the response and its Data are gone before the piece is read, so the piece itself has to
// keep the bytes alive.
TEST(HTTPDataResponse, PiecesOutliveTheResponse) {
  std::optional<Data> piece;
  {
    auto response = HTTPDataResponse::create(Data::fromString(std::string("kept alive")));
    piece = response->readDataOfLength(4);
  }
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->string(), "kept");
}

TEST(HTTPRedirectResponse, IsA302WithLocationAndNoBody) {
  auto response = HTTPRedirectResponse::create("/new/place?x=1");
  EXPECT_EQ(response->status(), 302);
  auto headers = response->httpHeaders();
  ASSERT_EQ(headers.items().size(), 1u);
  EXPECT_EQ(headers.get("Location"), "/new/place?x=1");
  EXPECT_EQ(response->contentLength(), 0u);
  EXPECT_TRUE(response->isDone());
  // A read gives no piece at all here, unlike a data response at its end, which gives an empty
  // one.
  EXPECT_EQ(response->readDataOfLength(100), std::nullopt);
  response->setOffset(5);
  EXPECT_EQ(response->offset(), 0u);
}

}  // namespace
}  // namespace qv
