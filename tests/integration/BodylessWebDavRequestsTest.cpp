// LOCK, PROPFIND and MKCOL without Content-Length or Transfer-Encoding have an
// empty body (RFC 9112 6.3), as neon and davfs2 send a lock refresh; a PUT
// without a length is still refused.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "WebDavTestSupport.h"
#include "webdav/DAVConnection.h"

namespace qv::test {
namespace {

class BodylessWebDavRequests : public ::testing::Test {
 protected:
  BodylessWebDavRequests() : server(connectionClassOf<DAVConnection>(), root.path()) {
    root.write("file.txt", "content");
  }

  TempDir root;
  TestServer server;
};

TEST_F(BodylessWebDavRequests, LockRefreshPropfindAndMkcolWithoutAnyFraming) {
  AuthenticatedRawClient client(server.port());
  ASSERT_TRUE(client.ready());
  std::string lockInfo =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope>"
      "<D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>";
  client.raw().send(
      client.head("LOCK", "/file.txt",
                  {"Depth: 0", "Content-Length: " + std::to_string(lockInfo.size())}) +
      lockInfo);
  auto lock = client.raw().readResponse();
  ASSERT_TRUE(lock);
  ASSERT_EQ(lock->status, 200);
  std::optional<std::string> token = lock->headers.get("Lock-Token");
  ASSERT_TRUE(token);

  // The refresh as neon and davfs2 send it, and the same with an explicit
  // empty length: both the same lock discovery, on a connection that stays.
  for (const char* length : {"", "Content-Length: 0"}) {
    SCOPED_TRACE(length);
    std::vector<std::string> fields = {"If: (" + *token + ")", "Timeout: Second-600"};
    if (*length) fields.push_back(length);
    client.raw().send(client.head("LOCK", "/file.txt", fields));
    auto refresh = client.raw().readResponse();
    ASSERT_TRUE(refresh);
    EXPECT_EQ(refresh->status, 200);
    EXPECT_EQ(refresh->headers.get("Lock-Token"), token);
    EXPECT_NE(refresh->body.find("<D:lockdiscovery>"), std::string::npos) << refresh->body;
    EXPECT_FALSE(refresh->headers.has("Connection"));
  }

  client.raw().send(client.head("PROPFIND", "/file.txt", {"Depth: 0"}));
  auto listing = client.raw().readResponse();
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 207);
  EXPECT_NE(listing->body.find("file.txt"), std::string::npos);

  client.raw().send(client.head("MKCOL", "/made"));
  auto made = client.raw().readResponse();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 201);
  EXPECT_TRUE(root.exists("made"));

  // A PUT must say how long its body is.
  client.raw().send(client.head("PUT", "/new.txt"));
  auto put = client.raw().readResponse();
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 400);
  EXPECT_TRUE(client.raw().waitForClose());
  EXPECT_FALSE(root.exists("new.txt"));
}

}  // namespace
}  // namespace qv::test
