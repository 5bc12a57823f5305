// Request targets and Destination values over raw sockets against the WebDAV
// server: one that is not plainly a URI without a fragment is answered 400
// and changes nothing, whatever the method; what clients send still works.
#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"
#include "WebDavTestSupport.h"
#include "webdav/DAVConnection.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Starts a server over a temporary folder and writes each request to a raw socket, since a client
// library may drop a fragment or escape a byte before sending. The tests share one path: tree()
// records the folder, send() or a hand-written request goes out, and a second tree() must equal
// the first wherever a refusal is expected. Each call of send() opens its own connection, so a
// close after a 400 cannot disturb the next request. The last test turns this round and proves
// that well-formed targets still reach the right file.
class RequestTarget : public ::testing::Test {
 protected:
  RequestTarget() : server(connectionClassOf<DAVConnection>(), root.path()) {
    root.write("fragtest/a.txt", "A");
    root.write("fragtest/b.txt", "B");
    // Same last name as fragtest/a.txt but other content, so a request that lands on the wrong one
    // of the two shows.
    root.write("a.txt", "top A");
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }
  // Everything below the root, with each file's content.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> items;
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
      std::string relative = fs::relative(entry.path(), root.path()).string();
      // A folder gets "/" in place of content, so a new empty folder changes the map too.
      // Timestamps and attributes are not recorded.
      items[relative] = entry.is_regular_file() ? root.read(relative) : "/";
    }
    return items;
  }
  // One request with credentials on a fresh connection.
  std::optional<RawResponse> send(const std::string& method, const std::string& target,
                                  const std::vector<std::string>& fields = {},
                                  const std::string& body = "") {
    AuthenticatedRawClient client(server.port());
    // The callers' ASSERT_TRUE on the response turns this empty result into a test failure.
    if (!client.ready()) return std::nullopt;
    std::vector<std::string> all = fields;
    // A PUT states its length even when the body is empty ("Content-Length: 0"); another method
    // without a body sends no such field.
    if (!body.empty() || method == "PUT")
      all.push_back("Content-Length: " + std::to_string(body.size()));
    client.raw().send(client.head(method, target, all) + body);
    return client.raw().readResponse();
  }

  // Must stay above the server: members are built in this order and the server is given
  // root.path(). In reverse, the folder outlives the server at the end.
  TempDir root;
  TestServer server;
};

TEST_F(RequestTarget, AMalformedTargetIsRefusedAndChangesNothing) {
  const std::map<std::string, std::string> before = tree();
  const char* methods[] = {"DELETE",    "MOVE", "COPY",   "PUT", "MKCOL", "PROPFIND",
                           "PROPPATCH", "LOCK", "UNLOCK", "GET", "HEAD",  "OPTIONS"};
  // With the fragment cut off instead of refused, "DELETE /fragtest/#frag" would remove the whole
  // folder. "/fragtest/a.txt#" has an empty fragment, which counts as one too.
  const std::string targets[] = {"/fragtest/#frag", "/fragtest/a.txt#", "/fragtest/?x#y",
                                 "/fragtest/%zz",   "/fragtest/100%",   "/fragtest/caf\xC3\xA9",
                                 "/fragtest/a{b}",  "/fragtest/\x7f",   "http://h/fragtest/#frag"};
  for (const char* method : methods) {
    for (const std::string& target : targets) {
      SCOPED_TRACE(std::string(method) + " " + testing::PrintToString(target));
      std::optional<RawResponse> response =
          send(method, target, {"Destination: http://" + host() + "/moved", "Depth: infinity"});
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, 400);
      EXPECT_EQ(response->headers.get("Connection"), "close");
    }
  }
  // One comparison after all 108 requests (12 methods by 9 targets); the loop's status checks tell
  // which request was let through.
  EXPECT_EQ(tree(), before) << "nothing deleted, moved, copied or made";
}

TEST_F(RequestTarget, ASpaceOrControlByteInTheTargetIsRefused) {
  const std::map<std::string, std::string> before = tree();
  // Written on the wire by hand: the request line itself is malformed.
  const std::string lines[] = {"DELETE /fragtest/ x HTTP/1.1", "DELETE /fragtest/\x01 HTTP/1.1",
                               "DELETE /fragtest/\x1b HTTP/1.1", "DELETE /fragtest\t/ HTTP/1.1"};
  for (const std::string& line : lines) {
    SCOPED_TRACE(testing::PrintToString(line));
    RawClient client(server.port());
    // No Authorization field is sent, so a 400 here and not a 401 means that the request line is
    // judged before the credentials.
    client.send(line + "\r\nHost: " + host() + "\r\n\r\n");
    std::optional<RawResponse> response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_TRUE(client.waitForClose());
  }
  EXPECT_EQ(tree(), before);
}

TEST_F(RequestTarget, TwoLeadingSlashesNameAPathNotAHost) {
  // "//fragtest/a.txt" is the path /fragtest/a.txt; read as a reference it
  // would be "/a.txt" on a host "fragtest", and the wrong file would go.
  std::optional<RawResponse> response = send("DELETE", "//fragtest/a.txt");
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->status == 200 || response->status == 204) << response->status;
  EXPECT_FALSE(root.exists("fragtest/a.txt"));
  EXPECT_EQ(root.read("a.txt"), "top A");
}

TEST_F(RequestTarget, AMalformedDestinationIsRefusedAndChangesNothing) {
  const std::map<std::string, std::string> before = tree();
  // Without its fragment, the second entry would name the existing folder that holds the source.
  const std::string destinations[] = {
      "http://" + host() + "/fragtest/b.txt#frag",  // would overwrite b.txt
      "http://" + host() + "/fragtest/#",
      "http://" + host() + "/new name.txt",
      "http://" + host() + "/caf\xC3\xA9.txt",
      "http://" + host() + "/bad%zz",
      "http://" + host() + "/100%",
      "http://" + host() + "/a\x01",
      "http://" + host() + "/a{b}",
  };
  for (const char* method : {"MOVE", "COPY"}) {
    for (const std::string& destination : destinations) {
      SCOPED_TRACE(std::string(method) + " " + testing::PrintToString(destination));
      std::optional<RawResponse> response =
          send(method, "/fragtest/a.txt", {"Destination: " + destination});
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, 400);
    }
  }
  EXPECT_EQ(tree(), before);
}

TEST_F(RequestTarget, WhatClientsSendStillWorks) {
  // Escaped UTF-8 and every character a path may hold unescaped.
  const std::string name = "~caf\xC3\xA9 !$&'()*+,;=:@.txt";
  const std::string target = "/fragtest/~caf%C3%A9%20!$&'()*+,;=:@.txt";
  std::optional<RawResponse> put = send("PUT", target, {}, "new");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 201);
  EXPECT_EQ(root.read("fragtest/" + name), "new");

  // The query must not become part of the file name, or this would be a 404; "/" and a second "?"
  // are legal inside it.
  std::optional<RawResponse> get = send("GET", target + "?v=1&w=/x?y");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "new");

  std::optional<RawResponse> move =
      send("MOVE", target, {"Destination: http://127.0.0.1/fragtest/%E2%82%AC%25.txt"});
  ASSERT_TRUE(move);
  EXPECT_EQ(move->status, 201);
  EXPECT_EQ(root.read("fragtest/\xE2\x82\xAC%.txt"), "new");

  std::optional<RawResponse> absolute = send("GET", "http://127.0.0.1/fragtest/b.txt");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->status, 200);
  EXPECT_EQ(absolute->body, "B");

  // "*" does not start with a slash; HTTP defines this form for OPTIONS, so a check for a leading
  // slash must let it pass.
  std::optional<RawResponse> options = send("OPTIONS", "*");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
}

}  // namespace
}  // namespace qv::test
