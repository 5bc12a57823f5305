// The parts of HTTPConnection that are pure decisions: range parsing, URI
// mapping with its containment test, query parameters and keep-alive.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "http/HTTPConnection.h"

namespace qv {
namespace {

class ProbeConnection : public HTTPConnection {
 public:
  using HTTPConnection::HTTPConnection;
  void useRequest(const std::string& head) {
    request_ = HTTPMessage::emptyRequest();
    ASSERT_TRUE(request_->appendData(Data::fromString(head)));
    ASSERT_TRUE(request_->isHeaderComplete());
  }
  const std::optional<std::vector<QvRange>>& parsedRanges() const { return ranges_; }
};

std::shared_ptr<ProbeConnection> probe(const std::optional<std::string>& root) {
  auto config = std::make_shared<HTTPConfig>(std::weak_ptr<HTTPServer>(), root,
                                             SerialQueue::create("HTTPConnection"));
  return std::make_shared<ProbeConnection>(nullptr, config);
}

struct RangeCase {
  const char* field;
  std::vector<QvRange> expected;  // empty: the field is ignored
};

TEST(RangeParsing, FieldsAgainstAThousandBytes) {
  const RangeCase cases[] = {
      {"bytes=0-499", {{0, 500}}},
      {"bytes=-200", {{800, 200}}},
      {"bytes=-1000", {{0, 1000}}},
      {"bytes=-1001", {}},
      {"bytes=-0", {}},
      {"bytes=900-", {{900, 100}}},
      {"bytes=1000-", {}},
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
  };
  auto c = probe("/tmp");
  for (const auto& rc : cases) {
    bool ok = c->parseRangeRequestWithContentLength(rc.field, 1000);
    EXPECT_EQ(ok, !rc.expected.empty()) << rc.field;
    if (ok) {
      EXPECT_EQ(*c->parsedRanges(), rc.expected) << rc.field;
    }
  }
  EXPECT_FALSE(c->parseRangeRequestWithContentLength("bytes=0-0", 0)) << "empty body";
}

TEST(UriMapping, ContainmentAndIndexFiles) {
  test::TempDir dir;
  std::string root = dir.path() + "/R";
  dir.write("R/docs/a b.txt", "x");
  dir.write("R/file.txt", "x");
  dir.write("R/index.htm", "x");
  dir.write("R2/secret", "s");
  dir.write("secret", "s");
  auto c = probe(root);

  struct Case {
    const char* uri;
    bool allowDirectory;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/", true, root + "/"},
      {"/", false, root + "/index.htm"},
      {"/docs/", true, root + "/docs"},
      {"/docs", true, root + "/docs"},
      {"/docs", false, std::nullopt},
      {"/docs/a%20b.txt", false, root + "/docs/a b.txt"},
      {"/file.txt?x=1", false, root + "/file.txt"},
      {"/missing.txt", false, root + "/missing.txt"},
      {"/../secret", false, std::nullopt},
      {"/docs/../../secret", false, std::nullopt},
      {"/%2e%2e/secret", false, std::nullopt},
      {"/docs/%2E%2E/%2e%2e/secret", false, std::nullopt},
      {"/docs/..", true, std::nullopt},
      {"/../R2/secret", false, std::nullopt},
      {"/file.txt%00.jpg", false, std::nullopt},
      {"/bad%zz", false, root + "/bad%zz"},  // a "%" that starts no escape is itself
      // Names are bytes: one that is not UTF-8 is the file of exactly those.
      {"/%ff", false, root + "/\xff"},
      {"/docs/%C0%AE%C0%AE/secret", false, root + "/docs/\xC0\xAE\xC0\xAE/secret"},
      {"http://host/file.txt", false, root + "/file.txt"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(c->filePathForURIAllowDirectory(std::string(tc.uri), tc.allowDirectory), tc.expected)
        << tc.uri;
  EXPECT_EQ(c->filePathForURIAllowDirectory(std::nullopt, true), std::nullopt);
  EXPECT_EQ(probe(std::nullopt)->filePathForURIAllowDirectory(std::string("/"), true),
            std::nullopt);
}

TEST(UriMapping, RootOfTheFileSystem) {
  auto config = std::make_shared<HTTPConfig>(std::weak_ptr<HTTPServer>(), std::string("/"),
                                             SerialQueue::create("HTTPConnection"));
  EXPECT_EQ(config->documentRoot(), "//");
  auto c = std::make_shared<ProbeConnection>(nullptr, config);
  // The doubled separator keeps every mapped path failing the prefix test,
  // so nothing of the whole file system is served by accident.
  EXPECT_EQ(c->filePathForURIAllowDirectory(std::string("/etc/passwd"), false), std::nullopt);
}

TEST(QueryParams, ParsesAsSpecified) {
  auto c = probe("/tmp");
  QueryParams p = c->parseParams("a=1&b=&c&=5&a=2");
  EXPECT_EQ(p.size(), 2u);
  EXPECT_EQ(p["a"], "2");
  EXPECT_EQ(p["b"], "");
  EXPECT_EQ(c->parseParams("k=%41%42")["k"], "AB");
  QueryParams bad = c->parseParams("k=%zz&x+y=1+2");
  ASSERT_TRUE(bad.count("k"));
  EXPECT_EQ(bad["k"], std::nullopt);
  EXPECT_EQ(bad["x+y"], "1+2");
}

TEST(KeepAlive, ByVersionAndConnectionField) {
  struct Case {
    const char* head;
    bool dies;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: KEEP-ALIVE\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: close\r\n\r\n", true},
      {"GET / HTTP/2.0\r\nConnection: close\r\n\r\n", false},
  };
  auto c = probe("/tmp");
  for (const auto& tc : cases) {
    c->useRequest(tc.head);
    EXPECT_EQ(c->shouldDie(), tc.dies) << tc.head;
  }
}

TEST(Dates, Rfc1123InGmtWhateverTheTimeZone) {
  setenv("TZ", "America/Los_Angeles", 1);
  tzset();
  auto c = probe("/tmp");
  auto t = std::chrono::system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37 UTC
  EXPECT_EQ(c->dateAsString(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  unsetenv("TZ");
  tzset();
}

TEST(ChunkFraming, SizeLineAndFooter) {
  EXPECT_EQ(HTTPConnection::chunkedTransferSizeLineForLength(10).str(), "a\r\n");
  EXPECT_EQ(HTTPConnection::chunkedTransferSizeLineForLength(524288).str(), "80000\r\n");
  EXPECT_EQ(HTTPConnection::chunkedTransferFooter().str(), "\r\n0\r\n\r\n");
}

}  // namespace
}  // namespace qv
