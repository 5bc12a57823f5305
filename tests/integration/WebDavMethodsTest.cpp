// The WebDAV methods end to end through libcurl with Digest credentials.
#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"
#include "webdav/DAVConnection.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Runs WebDAV requests against a DAVConnection server on a temporary tree and compares statuses,
// header fields, fragments of XML and the files left on disk. The fixture starts the server and
// fills the tree before each test. Requests go through curl, while root looks at the same folder
// directly to confirm what they did. In the copy and lock tests the requests build on one another
// through files on disk or a returned token, so their order matters.
class WebDavMethods : public ::testing::Test {
 protected:
  WebDavMethods() : server(connectionClassOf<DAVConnection>(), root.path()) {
    root.write("file.txt", "content");
    root.write("tree/a b.txt", "A");
    root.write("tree/sub/b.txt", "B");
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }

  // Must stay ahead of server, whose initializer calls root.path(). Members are destroyed in
  // reverse order, so the folder also outlives the server.
  TempDir root;
  TestServer server;
  CurlClient curl;
};

TEST_F(WebDavMethods, OptionsAnnouncesLockingOnlyToTheSystemClient) {
  struct Case {
    const char* userAgent;
    const char* dav;
  } cases[] = {{"User-Agent: WebDAVFS/3.0", "1, 2"},
               {"User-Agent: WebDAVFS/3.0.0 (03008000) Darwin/22.1.0 (x86_64)", "1, 2"},
               {"User-Agent: cadaver/0.24", "1"},
               {"User-Agent:", "1"}};  // curl then sends no User-Agent at all
  // Partial updates are offered to every client, in both forms.
  const std::string partialUpdates =
      ", sabredav-partialupdate, <http://apache.org/dav/propset/fs/1>";
  for (const auto& c : cases) {
    CurlResponse response = curl.request("OPTIONS", server.url("/"), {c.userAgent});
    EXPECT_EQ(response.status, 200) << c.userAgent;
    // The whole value is compared: for the first two agents "1, 2" is followed directly by the
    // partial-update tokens, so a missing or reordered token fails.
    EXPECT_EQ(response.headers.get("DAV"), c.dav + partialUpdates) << c.userAgent;
    EXPECT_NE(response.headers.get("Allow").value_or("").find("PATCH"), std::string::npos);
    EXPECT_TRUE(response.headers.has("Allow"));
  }
}

TEST_F(WebDavMethods, PropfindListsAFolder) {
  CurlResponse response = curl.request("PROPFIND", server.url("/tree/"), {"Depth: 1"});
  EXPECT_EQ(response.status, 207);
  EXPECT_EQ(response.headers.get("Content-Type"), "application/xml; charset=\"utf-8\"");
  // Folder hrefs end in a separator.
  EXPECT_NE(response.body.find("<D:href>/tree/</D:href>"), std::string::npos) << response.body;
  // The space in the name on disk has to come back percent-encoded in the href.
  EXPECT_NE(response.body.find("<D:href>/tree/a%20b.txt</D:href>"), std::string::npos);
  EXPECT_NE(response.body.find("<D:href>/tree/sub/</D:href>"), std::string::npos);
  // An unlimited listing is refused even though the folder exists; a missing path is a separate
  // case with its own status.
  EXPECT_EQ(curl.request("PROPFIND", server.url("/tree/"), {"Depth: infinity"}).status, 403);
  EXPECT_EQ(curl.request("PROPFIND", server.url("/missing"), {"Depth: 0"}).status, 404);
}

TEST_F(WebDavMethods, CollectionsCopyMoveAndDelete) {
  EXPECT_EQ(curl.request("MKCOL", server.url("/made")).status, 201);
  // The same request again: the name is now taken, which gives 405, whereas a missing parent
  // folder gives 409.
  EXPECT_EQ(curl.request("MKCOL", server.url("/made")).status, 405);
  EXPECT_EQ(curl.request("MKCOL", server.url("/no/parent")).status, 409);

  std::string destination = "Destination: http://" + host();
  EXPECT_EQ(
      curl.request("COPY", server.url("/tree"), {destination + "/made/copy", "Depth: infinity"})
          .status,
      201);
  EXPECT_EQ(root.read("made/copy/sub/b.txt"), "B");
  // A folder copy is accepted above with infinite depth; depth 1 is turned down.
  EXPECT_EQ(
      curl.request("COPY", server.url("/tree"), {destination + "/made/copy2", "Depth: 1"}).status,
      404);
  // made/copy exists from the first COPY, so forbidding overwriting stops the move and leaves
  // file.txt in place for the next request.
  EXPECT_EQ(
      curl.request("MOVE", server.url("/file.txt"), {destination + "/made/copy", "Overwrite: F"})
          .status,
      412);
  // Without an Overwrite field replacement is allowed: the file takes the place of the whole
  // copied folder. The answer is 204, not 201, because the destination already existed.
  EXPECT_EQ(curl.request("MOVE", server.url("/file.txt"), {destination + "/made/copy"}).status,
            204);
  EXPECT_EQ(root.read("made/copy"), "content");
  EXPECT_FALSE(root.exists("file.txt"));
  // Another host, a path climbing out of the share and a missing parent must each fail and leave
  // /tree where it is, since the DELETE below needs it.
  EXPECT_EQ(curl.request("MOVE", server.url("/tree"), {"Destination: http://example.org/x"}).status,
            404);
  EXPECT_EQ(curl.request("MOVE", server.url("/tree"), {destination + "/../outside"}).status, 404);
  EXPECT_FALSE(fs::exists(fs::path(root.path()).parent_path() / "outside"));
  EXPECT_EQ(curl.request("MOVE", server.url("/tree"), {destination + "/none/x"}).status, 409);

  EXPECT_EQ(curl.request("DELETE", server.url("/tree")).status, 204);
  EXPECT_FALSE(root.exists("tree"));
  EXPECT_EQ(curl.request("DELETE", server.url("/tree")).status, 404);
  // The shared folder itself is never removed.
  EXPECT_EQ(curl.request("DELETE", server.url("/")).status, 403);
  EXPECT_TRUE(fs::is_directory(root.path()));
  EXPECT_TRUE(root.exists("made/copy"));
}

TEST_F(WebDavMethods, LockAndUnlock) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope>"
      "<D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner><D:href>me</D:href>"
      "</D:owner></D:lockinfo>";
  CurlResponse lock =
      curl.request("LOCK", server.url("/new.txt"), {"Depth: 0", "Timeout: Second-600"}, body);
  // Locking a name that does not exist yet succeeds and creates the file, as the check on disk
  // below confirms.
  EXPECT_EQ(lock.status, 200);
  std::optional<std::string> token = lock.headers.get("Lock-Token");
  ASSERT_TRUE(token);
  ASSERT_TRUE(token->starts_with("<urn:uuid:") && token->ends_with(">")) << *token;
  // The header wraps the token in angle brackets but the XML body does not: "<urn:uuid:X>" becomes
  // "urn:uuid:X".
  std::string bare = token->substr(1, token->size() - 2);
  EXPECT_NE(lock.body.find("<D:locktoken><D:href>" + bare + "</D:href></D:locktoken>"),
            std::string::npos);
  EXPECT_NE(lock.body.find("<D:lockroot><D:href>http://" + host() + "/new.txt</D:href>"),
            std::string::npos);
  EXPECT_NE(lock.body.find("<D:timeout>Second-600</D:timeout>"), std::string::npos);
  EXPECT_TRUE(root.exists("new.txt"));

  // An empty body with the token in an If field refreshes the existing lock, so the token must
  // come back unchanged.
  CurlResponse refresh = curl.request("LOCK", server.url("/new.txt"),
                                      {"If: (" + *token + ")", "Timeout: Second-600"}, "");
  EXPECT_EQ(refresh.status, 200);
  EXPECT_EQ(refresh.headers.get("Lock-Token"), token);

  EXPECT_EQ(curl.request("UNLOCK", server.url("/new.txt"), {"Lock-Token: " + *token}).status, 204);
  EXPECT_EQ(curl.request("UNLOCK", server.url("/new.txt")).status, 400);
  EXPECT_EQ(curl.request("UNLOCK", server.url("/gone.txt"), {"Lock-Token: " + *token}).status, 404);
  // A missing parent gives 403 for LOCK, unlike the 409 that MKCOL and MOVE give.
  EXPECT_EQ(curl.request("LOCK", server.url("/no/such.txt"), {"Depth: 0"}, body).status, 403);
}

}  // namespace
}  // namespace qv::test
