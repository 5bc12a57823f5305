// A read-only share: every method that would change it is refused with 403
// and changes nothing, the reading methods work as before, and OPTIONS names
// only them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "TestSupport.h"
#include "WebDavTestSupport.h"
#include "webdav/DAVConnection.h"

namespace qv {
namespace {

using test::CurlClient;
using test::TempDir;
using test::TestServer;

// Every item below `folder` with its content ("" for folders).
std::map<std::string, std::string> snapshot(const std::string& folder) {
  // The directory iterator gives no fixed order, but the map sorts by path, so two snapshots of an
  // unchanged folder compare equal. For the fixture's tree the result is {"a.txt": "alpha", "sub":
  // "", "sub/b.txt": "beta"}.
  std::map<std::string, std::string> items;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    std::string relative = std::filesystem::relative(entry.path(), folder).string();
    items[relative] = entry.is_directory() ? "" : test::readWholeFile(entry.path().string());
  }
  return items;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and
// server, and no test sees what another one did.
class ReadOnlyShare : public ::testing::Test {
 protected:
  ReadOnlyShare() : server(connectionClassOf<DAVConnection>(), root.path()) {
    // The files are written straight to disk, not through the server, so the read-only setting has
    // no say in them.
    root.write("a.txt", "alpha");
    root.mkdir("sub");
    root.write("sub/b.txt", "beta");
    // Set after the server is constructed but before the test body runs, so it comes ahead of the
    // first request a test sends.
    server.server()->setReadOnly(true);
  }
  // Must stay declared before `server`: members are constructed in declaration order and the
  // server takes this folder's path. Destruction runs in reverse, so the server goes first.
  TempDir root;
  TestServer server;
};

struct WritingRequest {
  const char* method;
  const char* path;
  std::vector<std::string> headers;
  // std::nullopt marks a request that has no body, which differs from one whose body is an empty
  // string.
  std::optional<std::string> body;
};

TEST_F(ReadOnlyShare, EveryWritingMethodIsRefusedAndChangesNothing) {
  // Shared by the COPY and MOVE rows. Nothing exists at /moved.txt, so a copy or move that went
  // through would show up as a new key in the snapshot.
  const std::string destination = "Destination: " + server.url("/moved.txt");
  const std::string lockBody =
      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
      "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>";
  const std::string proppatchBody =
      "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop>"
      "<D:getlastmodified>Mon, 01 Jan 2001 00:00:00 GMT</D:getlastmodified></D:prop></D:set>"
      "</D:propertyupdate>";
  // Some methods appear twice to cover different effects: PUT on /a.txt would change a value in
  // the snapshot, PUT on /new.txt would add a key, and DELETE on /sub would remove a folder with
  // its content.
  const std::vector<WritingRequest> requests = {
      {"PUT", "/a.txt", {}, std::string("replaced")},
      {"PUT", "/new.txt", {}, std::string("created")},
      {"PATCH", "/a.txt", {"Content-Type: text/plain"}, std::string("patched")},
      {"DELETE", "/a.txt", {}, std::nullopt},
      {"DELETE", "/sub", {}, std::nullopt},
      {"MKCOL", "/newfolder", {}, std::nullopt},
      {"COPY", "/a.txt", {destination}, std::nullopt},
      {"MOVE", "/sub/b.txt", {destination}, std::nullopt},
      {"PROPPATCH", "/a.txt", {"Content-Type: application/xml"}, proppatchBody},
      {"LOCK", "/a.txt", {"Content-Type: application/xml", "Timeout: Second-60"}, lockBody},
      {"LOCK", "/locked-new.txt", {"Content-Type: application/xml"}, lockBody},
      {"UNLOCK",
       "/a.txt",
       {"Lock-Token: <opaquelocktoken:00000000-0000-0000-0000-000000000000>"},
       std::nullopt},
  };
  // Taken once, so each request is compared with the untouched share. If one row did change
  // something, the rows after it would fail too, and the first message names the culprit.
  const auto before = snapshot(root.path());
  CurlClient curl;
  for (const WritingRequest& r : requests) {
    auto response = curl.request(r.method, server.url(r.path), r.headers, r.body);
    // EXPECT rather than ASSERT, so one method that gets through does not hide the results of the
    // rows after it.
    EXPECT_EQ(response.status, 403) << r.method << " " << r.path;
    EXPECT_EQ(snapshot(root.path()), before) << "after " << r.method << " " << r.path;
  }
  // Reading goes on as before, on the same client.
  auto get = curl.request("GET", server.url("/a.txt"));
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "alpha");
  auto listing = curl.request("PROPFIND", server.url("/"), {"Depth: 1"});
  EXPECT_EQ(listing.status, 207);
  EXPECT_NE(listing.body.find("<D:href>/sub/</D:href>"), std::string::npos) << listing.body;
}

TEST_F(ReadOnlyShare, OptionsNamesOnlyTheReadingMethods) {
  CurlClient curl;
  // Also to the client that would otherwise be offered locks.
  for (std::vector<std::string> headers :
       {std::vector<std::string>{}, std::vector<std::string>{"User-Agent: WebDAVFS/3.0"}}) {
    auto r = curl.request("OPTIONS", server.url("/"), headers);
    EXPECT_EQ(r.status, 200);
    // The whole string is compared, so the order and the separators count as well. A missing
    // header becomes "" and fails the comparison.
    EXPECT_EQ(r.headers.get("Allow").value_or(""), "OPTIONS, GET, HEAD, PROPFIND");
    // Class 2 is what announces locking in WebDAV, so a bare "1" offers no locks.
    EXPECT_EQ(r.headers.get("DAV").value_or(""), "1");
  }
  // A method the server does not know is refused naming the same ones.
  auto unknown = curl.request("BREW", server.url("/"));
  // An unknown method gets 405, while the known writing methods in the test above get 403.
  EXPECT_EQ(unknown.status, 405);
  EXPECT_EQ(unknown.headers.get("Allow").value_or(""), "OPTIONS, GET, HEAD, PROPFIND");
}

TEST_F(ReadOnlyShare, ALargeUploadIsRefusedBeforeItsBodyIsRead) {
  test::AuthenticatedRawClient client(server.port());
  ASSERT_TRUE(client.ready());
  // A body this large would be stored in a file beside its destination.
  client.raw().send(
      client.head("PUT", "/big.bin", {"Content-Length: 50000000", "Expect: 100-continue"}));
  // Only the head has been sent at this point, so the reply cannot depend on any of the 50,000,000
  // announced bytes.
  auto reply = client.raw().readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403) << "no 100 Continue first: the client sends no body";
  EXPECT_EQ(test::uploadTemporaryCount(root.path()), 0u);
  EXPECT_FALSE(root.exists("big.bin"));
  EXPECT_TRUE(client.raw().waitForClose()) << "the unread body cannot be told from a request";
}

TEST_F(ReadOnlyShare, ARefusalWithoutABodyKeepsTheConnection) {
  test::AuthenticatedRawClient client(server.port());
  ASSERT_TRUE(client.ready());
  // No length at all: refused as read-only, not as a malformed upload.
  client.raw().send(client.head("PUT", "/new.txt"));
  auto refused = client.raw().readResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  // Sent on the same socket as the refused PUT. A head without a length announces no body, so the
  // next bytes are the start of a new request.
  client.raw().send(client.head("GET", "/a.txt"));
  auto read = client.raw().readResponse();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(read->body, "alpha");
  EXPECT_FALSE(root.exists("new.txt"));
}

TEST(WritableShare, OptionsStillNamesEveryMethod) {
  TempDir root;
  // Uses no fixture and never calls setReadOnly, so this covers the default state.
  TestServer server(connectionClassOf<DAVConnection>(), root.path());
  CurlClient curl;
  auto r = curl.request("OPTIONS", server.url("/"));
  EXPECT_EQ(r.headers.get("Allow").value_or(""),
            "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, "
            "UNLOCK, PATCH");
  auto put = curl.request("PUT", server.url("/new.txt"), {}, std::string("x"));
  EXPECT_EQ(put.status, 201);
}

// Waits (bounded) for `text` in the server's console.
bool logShows(const test::BinaryServer& server, const std::string& text) {
  // At most 300 waits of 10 ms, so about three seconds before giving up.
  for (int i = 0; i < 300 && server.log().find(text) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Looks once more, because the loop also ends when its tries run out and the text may have
  // arrived during the last sleep.
  return server.log().find(text) != std::string::npos;
}

TEST(ReadOnlyBinary, StartUpLinesSayItAndWritesAreRefused) {
  // From the command line and from the service's environment file alike.
  for (bool fromEnvironment : {false, true}) {
    // Folder, server and client are made anew in each pass, so the switch and the variable are
    // each tested alone.
    TempDir root;
    root.write("a.txt", "alpha");
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    if (fromEnvironment) {
      env["QUORVALIS_READONLY"] = "1";
    } else {
      args.push_back("-readonly");
    }
    test::BinaryServer server(root.path(), "u", "p", args, env);
    EXPECT_TRUE(logShows(server, "The share is read-only")) << server.log();
    CurlClient curl("u", "p");
    EXPECT_EQ(curl.request("DELETE", server.url("/a.txt")).status, 403);
    EXPECT_EQ(curl.request("GET", server.url("/a.txt")).body, "alpha");
    // Looks at the disk as well, so the refusal is not judged by its status alone.
    EXPECT_TRUE(root.exists("a.txt"));
    EXPECT_EQ(server.stop(), 0);
  }
}

TEST(ReadOnlyBinary, WithoutTheSwitchTheShareIsWritable) {
  TempDir root;
  root.write("a.txt", "alpha");
  // The variable is set, but to "0": its value decides, not its presence.
  test::BinaryServer server(root.path(), "u", "p", {}, {{"QUORVALIS_READONLY", "0"}});
  CurlClient curl("u", "p");
  auto deleted = curl.request("DELETE", server.url("/a.txt"));
  // Both are success codes for DELETE: 200 comes with content, 204 without.
  EXPECT_TRUE(deleted.status == 200 || deleted.status == 204) << deleted.status;
  EXPECT_FALSE(root.exists("a.txt"));
  EXPECT_EQ(server.log().find("read-only"), std::string::npos) << server.log();
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace qv
