// Ranges that start past the end of a file: 416 with the file's length when
// no range is left, the others served when some are.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "support/EntityTag.h"
#include "webdav/DAVConnection.h"

namespace qv::test {
namespace {

TEST(UnsatisfiableRange, AnsweredWithTheLengthOrTheRangesThatFit) {
  TempDir root;
  std::string all;
  for (int i = 0; i < 100; ++i) all += "0123456789";
  root.write("k.bin", all);
  root.write("empty.txt", "");
  TestServer server(connectionClassOf<DAVConnection>(), root.path());
  std::string etag = validatorsForPath(root.file("k.bin")).value().entityTag;
  CurlClient curl;

  struct Case {
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    long status;
    std::string contentRange;
    std::string body;
  } cases[] = {
      {"GET", "/k.bin", {"Range: bytes=1000-"}, 416, "bytes */1000", ""},
      {"GET", "/k.bin", {"Range: bytes=1000-1010"}, 416, "bytes */1000", ""},
      {"GET", "/k.bin", {"Range: bytes=5000"}, 416, "bytes */1000", ""},
      {"GET", "/k.bin", {"Range: bytes=2000-,1500-1600"}, 416, "bytes */1000", ""},
      {"HEAD", "/k.bin", {"Range: bytes=1000-"}, 416, "bytes */1000", ""},
      {"GET", "/empty.txt", {"Range: bytes=0-"}, 416, "bytes */0", ""},
      // The ranges that fit are served; the others are left out.
      {"GET", "/k.bin", {"Range: bytes=0-9,2000-"}, 206, "bytes 0-9/1000", all.substr(0, 10)},
      {"GET", "/k.bin", {"Range: bytes=1200-,990-"}, 206, "bytes 990-999/1000", all.substr(990)},
      // Under a stale If-Range the whole file goes out, as for any range.
      {"GET", "/k.bin", {"Range: bytes=1000-", "If-Range: \"stale\""}, 200, "", all},
      {"GET", "/k.bin", {"Range: bytes=1000-", "If-Range: " + etag}, 416, "bytes */1000", ""},
      // Fields that do not parse stay ignored.
      {"GET", "/k.bin", {"Range: bytes=1000-5"}, 200, "", all},
      {"GET", "/k.bin", {"Range: bytes=0-9,abc"}, 200, "", all},
      {"GET", "/k.bin", {"Range: bytes=0-2000"}, 200, "", all},
      // Only a file's body has ranges.
      {"PROPFIND", "/k.bin", {"Range: bytes=100000-", "Depth: 0"}, 207, "", "<D:multistatus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.headers.front());
    CurlResponse reply = curl.request(c.method, server.url(c.path), c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers.get("Content-Range").value_or(""), c.contentRange);
    if (c.status == 207) {
      EXPECT_NE(reply.body.find(c.body), std::string::npos) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.body);
    }
    if (c.status == 416) {
      EXPECT_EQ(reply.headers.get("Content-Length"), "0");
    }
  }
  // The connection goes on after a 416.
  EXPECT_EQ(curl.request("GET", server.url("/k.bin")).body, all);
}

}  // namespace
}  // namespace qv::test
