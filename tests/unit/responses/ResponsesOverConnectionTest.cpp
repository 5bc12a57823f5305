// The data, redirect and template responses as a connection sends them, from
// an in-process server to an HTTP client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/SerialQueue.h"
#include "responses/HTTPDataResponse.h"
#include "responses/HTTPDynamicFileResponse.h"
#include "responses/HTTPRedirectResponse.h"

namespace qv {
namespace {

// With 26 distinct letters a byte's offset can be read off its letter: offset 2 is c, offset 25 is
// z. The range checks below rely on this.
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";

// A chunked response that gives "hello", then an empty piece once it is
// done: at the next read, or only after a while, told through its sink.
class EndsWithEmptyRead : public HTTPResponse {
 public:
  EndsWithEmptyRead(ResponseSinkRef sink, bool later) : sink_(std::move(sink)), later_(later) {}
  uint64_t contentLength() override { return 0; }
  uint64_t offset() override { return 0; }
  void setOffset(uint64_t) override {}
  bool isChunked() override { return true; }
  bool isDone() override { return done_; }
  std::optional<Data> readDataOfLength(uint64_t) override {
    if (!textGiven_) {
      textGiven_ = true;
      return Data::literal("hello");
    }
    if (done_) return Data();
    if (!later_) {
      done_ = true;
      return Data();
    }
    if (!finishing_) {
      finishing_ = true;
      static const QueuePtr elsewhere = SerialQueue::create("EndsWithEmptyRead");
      elsewhere->after(std::chrono::milliseconds(20), [self = shared_from_this(), this] {
        done_ = true;
        // Told twice: a sink must end the body once, however often it hears.
        if (auto sink = sink_.lock()) {
          sink->responseHasAvailableData(self);
          sink->responseHasAvailableData(self);
        }
      });
    }
    return std::nullopt;
  }

 private:
  ResponseSinkRef sink_;
  bool later_;
  bool textGiven_ = false;
  bool finishing_ = false;
  std::atomic<bool> done_{false};
};

// A connection class that hands out the library's responses by path.
class LibraryConnection : public HTTPConnection {
 public:
  using HTTPConnection::HTTPConnection;
  HTTPResponsePtr httpResponseForMethodURI(const std::string& method,
                                           const std::optional<std::string>& path) override {
    if (path == "/ends-empty") return std::make_shared<EndsWithEmptyRead>(weak_from_this(), false);
    if (path == "/ends-empty-later")
      return std::make_shared<EndsWithEmptyRead>(weak_from_this(), true);
    if (path == "/data") return HTTPDataResponse::create(Data::fromString(kAlphabet));
    if (path == "/redirect") return HTTPRedirectResponse::create("/moved/here?x=1");
    if (path && path->rfind("/template/", 0) == 0) {
      auto dict = std::make_shared<const ReplacementDictionary>(
          ReplacementDictionary{{"name", "Ada"}, {"empty", ""}, {"long", std::string(3000, 'L')}});
      auto file = filePathForURI(path->substr(9));
      if (!file) return nullptr;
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

// A chunked body whose output is empty, or that ends with an empty read,
// reaches the client as a valid chunked body: exactly one last-chunk after
// the pieces, and the connection serves the next request.
class ChunkedEnd : public ResponsesOverConnection {
 protected:
  void SetUp() override {
    root_.write("empty.txt", "");
    root_.write("blank.txt", "%%empty%%%%empty%%");
    root_.write("tail.txt", "tail%%empty%%");
  }
  struct Case {
    std::string target;
    std::string chunkedBody;  // the bytes after the head
    std::string decoded;
  };
  const std::vector<Case> cases_ = {
      {"/template/empty.txt", "0\r\n\r\n", ""},
      {"/template/blank.txt", "0\r\n\r\n", ""},
      {"/template/tail.txt", "4\r\ntail\r\n0\r\n\r\n", "tail"},
      {"/ends-empty", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"/ends-empty-later", "5\r\nhello\r\n0\r\n\r\n", "hello"},
  };
  static std::string get(const std::string& target, const std::string& nonce, unsigned nc,
                         const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: " +
           test::digestAuthorization("user", "secret", "GET", target, nonce, nc) + "\r\n" + extra +
           "\r\n";
  }
};

TEST_F(ChunkedEnd, TheBodyEndsWithOneLastChunk) {
  for (const auto& c : cases_) {
    SCOPED_TRACE(c.target);
    test::RawClient client(server_.port());
    std::string nonce = test::fetchNonce(client, "GET /data HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_FALSE(nonce.empty());
    client.send(get(c.target, nonce, 1, "Connection: close\r\n"));
    std::string reply = client.readUntilClose();
    size_t headEnd = reply.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << reply;
    std::string head = reply.substr(0, headEnd);
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_EQ(reply.substr(headEnd + 4), c.chunkedBody);
  }
}

TEST_F(ChunkedEnd, TheConnectionServesTheNextRequest) {
  test::RawClient client(server_.port());
  std::string nonce = test::fetchNonce(client, "GET /data HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_FALSE(nonce.empty());
  unsigned nc = 0;
  for (const auto& c : cases_) {
    SCOPED_TRACE(c.target);
    client.send(get(c.target, nonce, ++nc));
    auto reply = client.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, c.decoded);
    // A second last-chunk, or a missing one, would spoil this answer.
    client.send(get("/data", nonce, ++nc));
    auto next = client.readResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, kAlphabet);
  }
}

TEST_F(ResponsesOverConnection, MissingTemplateIsNotFound) {
  auto response = client_.request("GET", server_.url("/template/missing.txt"));
  EXPECT_EQ(response.status, 404);
}

}  // namespace
}  // namespace qv
