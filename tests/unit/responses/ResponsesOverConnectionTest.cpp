// The data, redirect and template responses as a connection sends them, from
// an in-process server to an HTTP client.
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "responses/HTTPDataResponse.h"
#include "responses/HTTPDynamicFileResponse.h"
#include "responses/HTTPRedirectResponse.h"

namespace qv {
namespace {

// With 26 distinct letters a byte's offset can be read off its letter: offset 2 is c, offset 25 is
// z. The range checks below rely on this.
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";

// A connection class that hands out the library's responses by path.
class LibraryConnection : public HTTPConnection {
 public:
  using HTTPConnection::HTTPConnection;
  // A null result means there is nothing at the path, and the client then sees a 404. That covers
  // unknown paths and templates whose file can't be opened.
  HTTPResponsePtr httpResponseForMethodURI(const std::string& method,
                                           const std::optional<std::string>& path) override {
    if (path == "/data") return HTTPDataResponse::create(Data::fromString(kAlphabet));
    if (path == "/redirect") return HTTPRedirectResponse::create("/moved/here?x=1");
    // rfind with start position 0 can match only at the very beginning, which makes this a prefix
    // test.
    if (path && path->rfind("/template/", 0) == 0) {
      auto dict = std::make_shared<const ReplacementDictionary>(
          ReplacementDictionary{{"name", "Ada"}, {"empty", ""}, {"long", std::string(3000, 'L')}});
      // Drops the 9 characters of "/template" but keeps the slash after it, so
      // "/template/page.txt" is looked up as "/page.txt" under the server's root.
      auto file = filePathForURI(path->substr(9));
      if (!file) return nullptr;
      // weak_from_this passes a non-owning reference, so the response does not keep its connection
      // alive through it.
      return HTTPDynamicFileResponse::create(*file, weak_from_this(), "%%", dict);
    }
    return nullptr;
  }
};

class ResponsesOverConnection : public ::testing::Test {
 protected:
  // The directory must be declared before the server: the server is constructed from its path, and
  // members are destroyed in reverse order, so the server goes first.
  test::TempDir root_;
  test::TestServer server_{connectionClassOf<LibraryConnection>(), root_.path()};
  test::CurlClient client_;
};

TEST_F(ResponsesOverConnection, DataResponseWholeAndInRanges) {
  auto whole = client_.request("GET", server_.url("/data"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, kAlphabet);
  EXPECT_EQ(whole.headers.get("Content-Length"), "26");

  // Both ends of a byte range are included, so 2-5 is four bytes.
  auto range = client_.request("GET", server_.url("/data"), {"Range: bytes=2-5"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "cdef");
  EXPECT_EQ(range.headers.get("Content-Range"), "bytes 2-5/26");

  auto suffix = client_.request("GET", server_.url("/data"), {"Range: bytes=-3"});
  EXPECT_EQ(suffix.status, 206);
  EXPECT_EQ(suffix.body, "xyz");

  // Two ranges come back in one multipart body, so the checks search it for each part's text and
  // header instead of comparing it whole.
  auto several = client_.request("GET", server_.url("/data"), {"Range: bytes=0-1,24-25"});
  EXPECT_EQ(several.status, 206);
  EXPECT_NE(several.body.find("ab"), std::string::npos);
  EXPECT_NE(several.body.find("yz"), std::string::npos);
  EXPECT_NE(several.body.find("Content-Range: bytes 24-25/26"), std::string::npos);
}

TEST_F(ResponsesOverConnection, RedirectIsA302WithLocationAndNoBody) {
  auto response = client_.request("GET", server_.url("/redirect"));
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.headers.get("Location"), "/moved/here?x=1");
  EXPECT_EQ(response.headers.get("Content-Length"), "0");
  EXPECT_EQ(response.body, "");
}

TEST_F(ResponsesOverConnection, TemplateStreamsChunkedAcrossManyPieces) {
  // Well over one 512 KiB piece, with a placeholder straddling the first
  // piece boundary and values longer and shorter than their placeholders.
  std::string content;
  std::string expected;
  while (content.size() < 524288 - 4) {
    content += "0123456789abcdef";
    expected += "0123456789abcdef";
  }
  // The loop grows the text in steps of 16 and ends at exactly 524288, so this cuts 4 bytes off
  // both strings. The first "<%%n" then fills bytes 524284 to 524287, and the rest of that
  // placeholder starts in the next piece.
  content.resize(524288 - 4);
  expected.resize(524288 - 4);
  for (int i = 0; i < 300; ++i) {
    // Each 42-byte line grows to 3020 bytes. The empty value leaves two bars side by side, and the
    // name missing from the dictionary stays as written.
    content += "<%%name%%|%%empty%%|%%long%%|%%unknown%%>\n";
    expected += "<Ada||" + std::string(3000, 'L') + "|%%unknown%%>\n";
  }
  root_.write("page.txt", content);

  auto response = client_.request("GET", server_.url("/template/page.txt"), {"Range: bytes=0-9"});
  EXPECT_EQ(response.status, 200);  // chunked replies ignore ranges
  EXPECT_EQ(response.headers.get("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(response.headers.has("Content-Length"));
  EXPECT_EQ(response.body.size(), expected.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two bodies of about 1.4 MB each.
  EXPECT_TRUE(response.body == expected);

  // The connection stays usable for the next request.
  auto next = client_.request("GET", server_.url("/data"));
  EXPECT_EQ(next.body, kAlphabet);
}

// An empty file is answered with a fixed length of zero instead of a chunked body.
TEST_F(ResponsesOverConnection, EmptyTemplateIsAnEmptyReply) {
  root_.write("empty.txt", "");
  auto response = client_.request("GET", server_.url("/template/empty.txt"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("Content-Length"), "0");
  EXPECT_EQ(response.body, "");
}

TEST_F(ResponsesOverConnection, MissingTemplateIsNotFound) {
  auto response = client_.request("GET", server_.url("/template/missing.txt"));
  EXPECT_EQ(response.status, 404);
}

}  // namespace
}  // namespace qv
