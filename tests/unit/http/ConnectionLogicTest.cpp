// The parts of HTTPConnection that look at the file system or at its own
// reply framing; the parsers it uses have tests of their own.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "http/HTTPConnection.h"

namespace qv {
namespace {

std::shared_ptr<HTTPConnection> connectionServing(const std::optional<std::string>& root) {
  auto config = std::make_shared<HTTPConfig>(std::weak_ptr<HTTPServer>(), root,
                                             SerialQueue::create("HTTPConnection"));
  return std::make_shared<HTTPConnection>(nullptr, config);
}

TEST(UriMapping, IndexFilesAndFolders) {
  test::TempDir dir;
  std::string root = dir.path() + "/R";
  dir.write("R/docs/a b.txt", "x");
  dir.write("R/file.txt", "x");
  dir.write("R/index.htm", "x");
  dir.write("secret", "s");
  auto c = connectionServing(root);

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
      {"/docs", false, std::nullopt},  // a folder without an index file
      {"/docs/a%20b.txt", false, root + "/docs/a b.txt"},
      {"/file.txt?x=1", false, root + "/file.txt"},
      {"/missing.txt", false, root + "/missing.txt"},
      {"/../secret", false, std::nullopt},
      {"/docs/..", true, std::nullopt},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(c->filePathForURIAllowDirectory(std::string(tc.uri), tc.allowDirectory), tc.expected)
        << tc.uri;
  EXPECT_EQ(c->filePathForURIAllowDirectory(std::nullopt, true), std::nullopt);
  EXPECT_EQ(connectionServing(std::nullopt)->filePathForURIAllowDirectory(std::string("/"), true),
            std::nullopt);
}

TEST(UriMapping, RootOfTheFileSystem) {
  auto c = connectionServing(std::string("/"));
  EXPECT_EQ(c->config()->documentRoot(), "//");
  // The doubled separator keeps every mapped path failing the prefix test,
  // so nothing of the whole file system is served by accident.
  EXPECT_EQ(c->filePathForURIAllowDirectory(std::string("/etc/passwd"), false), std::nullopt);
}

TEST(Dates, EveryReplyCarriesTheDateInGmt) {
  setenv("TZ", "America/Los_Angeles", 1);
  tzset();
  auto t = std::chrono::system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37 UTC
  EXPECT_EQ(connectionServing("/tmp")->dateAsString(t), "Sun, 06 Nov 1994 08:49:37 GMT");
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
