// The WebDAV connection over real sockets: which methods it takes, how it
// collects request bodies (memory, temporary file, chunks), the size limit of
// XML bodies, and that temporary files never outlive their request.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TestSupport.h"
#include "WebDavTestSupport.h"
#include "http/HTTPConnection.h"
#include "responses/FileResponses.h"
#include "webdav/DAVConnection.h"
#include "webdav/DAVMethods.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Test data in which lost, doubled or swapped pieces show. Multiplying by 7 walks through all 26
// letters, and i / 251 shifts the walk by one letter every 251 bytes, so the pattern repeats after
// 26 * 251 = 6526 bytes and not after 26. Byte 0 is 'a', byte 1 is 'h', and byte 251 is 'q' where
// it would be 'p' without the shift.
std::string patterned(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// One share, server and client per test. The members' order matters: the folders and the guard are
// built before the server and destroyed after it, so the server never runs without them. Both
// temporary.path() and root.path() are used by initializers and need their members to exist
// already.
class WebDavConnection : public ::testing::Test {
 protected:
  WebDavConnection()
      : temporaryGuard(temporary.path()), server(connectionClassOf<DAVConnection>(), root.path()) {
    // These 16 bytes are the length PROPFIND is expected to report, and existing.txt and docs are
    // the two entries that the test of aborted uploads counts. Another item here would break that
    // count.
    root.write("existing.txt", "previous version");
    root.mkdir("docs");
  }

  TempDir root;
  TempDir temporary;
  TemporaryFolderGuard temporaryGuard;
  TestServer server;
  CurlClient curl;
};

TEST_F(WebDavConnection, SupportsTheWebDAVMethodsWithTheirExactNames) {
  AuthenticatedRawClient client(server.port());
  ASSERT_TRUE(client.ready());
  client.raw().send(client.head("OPTIONS", "/"));
  auto options = client.raw().readResponse();
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  // The lower-case "propfind" is refused because method names are compared with their case. Each
  // method gets its own connection, so no refusal can influence the next.
  for (const char* method : {"propfind", "POST", "SEARCH", "TRACE"}) {
    AuthenticatedRawClient other(server.port());
    other.raw().send(other.head(method, "/"));
    auto response = other.raw().readResponse();
    ASSERT_TRUE(response) << method;
    EXPECT_EQ(response->status, 405) << method;
    // RFC 9110 15.5.6: the refusal names the methods that are answered.
    EXPECT_EQ(response->headers.get("Allow"), allowedDAVMethods()) << method;
  }
}

// Sizes on both sides of the point where a body no longer stays in memory. Each is uploaded twice,
// once as a new file (201) and once over the old one (200).
TEST_F(WebDavConnection, UploadsOfEverySizeArriveWhole) {
  struct Case {
    const char* name;
    size_t size;
  } cases[] = {{"empty", 0},
               {"small", 10},
               {"exactly the in-memory limit", DAVConnection::kMaxInMemoryBodySize},
               {"one byte above it", DAVConnection::kMaxInMemoryBodySize + 1},
               {"several pieces", 3 * 512 * 1024 + 17}};
  for (const auto& c : cases) {
    std::string body = patterned(c.size);
    std::string path = std::string("/up-") + std::to_string(c.size) + ".bin";
    CurlResponse created = curl.request("PUT", server.url(path), {}, body);
    EXPECT_EQ(created.status, 201) << c.name;
    EXPECT_EQ(root.read(path.substr(1)), body) << c.name;
    // The extra byte makes the replacement differ from what is stored, so an upload without effect
    // would be noticed. It also takes the case at exactly the in-memory limit across it.
    CurlResponse replaced = curl.request("PUT", server.url(path), {}, body + "x");
    EXPECT_EQ(replaced.status, 200) << c.name;
    EXPECT_EQ(root.read(path.substr(1)), body + "x") << c.name;
  }
  // Temporary files could be left in two places, the temporary folder and the share itself, so
  // both are watched. The checks wait instead of looking once, as a reply may arrive before the
  // cleanup is done.
  EXPECT_TRUE(waitUntilEmpty(temporary.path()));
  EXPECT_TRUE(waitUntilNoUploadTemporary(root.path()));
}

TEST_F(WebDavConnection, AChunkedUploadArrivesWholeAndLeavesNoTemporaryFile) {
  AuthenticatedRawClient client(server.port());
  ASSERT_TRUE(client.ready());
  // The body comes without an announced length. Cut into pieces of 300 KiB it makes six full
  // chunks and a last one of 253957 bytes.
  std::string body = patterned(2 * 1024 * 1024 + 5);
  client.raw().send(client.head("PUT", "/chunked.bin", {"Transfer-Encoding: chunked"}) +
                    chunked(body, 300 * 1024));
  auto response = client.raw().readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(root.read("chunked.bin"), body);
  EXPECT_TRUE(waitUntilEmpty(temporary.path()));
  EXPECT_TRUE(waitUntilNoUploadTemporary(root.path()));
}

TEST_F(WebDavConnection, OptionalXMLBodiesMayComeInChunks) {
  // Without the body being read, its chunks would be taken for the next
  // request on the connection.
  AuthenticatedRawClient client(server.port());
  ASSERT_TRUE(client.ready());
  // Names a single property, so the reply shows whether the chunks were put together and read: a
  // body that was ignored would bring the other properties as well.
  std::string propfind =
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:getcontentlength/>"
      "</D:prop></D:propfind>";
  client.raw().send(
      client.head("PROPFIND", "/existing.txt", {"Depth: 0", "Transfer-Encoding: chunked"}) +
      chunked(propfind, 10));
  auto listing = client.raw().readResponse();
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 207);
  EXPECT_NE(listing->body.find("<D:getcontentlength>16</D:getcontentlength>"), std::string::npos);
  EXPECT_EQ(listing->body.find("getlastmodified"), std::string::npos) << "only what was asked";

  // The chunked form of no body at all: it must count as a plain MKCOL, and its closing chunk
  // still has to be taken off the connection.
  client.raw().send(client.head("MKCOL", "/docs/made", {"Transfer-Encoding: chunked"}) +
                    chunked("", 10));
  auto mkcol = client.raw().readResponse();
  ASSERT_TRUE(mkcol);
  EXPECT_EQ(mkcol->status, 201);
  EXPECT_TRUE(fs::is_directory(root.file("docs/made")));

  // The third request on the same connection. Bytes left over from either chunked body would be
  // read as the start of this one and spoil its reply.
  client.raw().send(client.head("PROPFIND", "/docs/made", {"Depth: 0"}));
  auto next = client.raw().readResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 207);
}

TEST_F(WebDavConnection, XMLBodiesAboveOneMebibyteAreRefused) {
  // As many spaces as the limit allows, plus the tags around them, so the body is too large by the
  // length of the tags.
  std::string big = "<D:propfind xmlns:D=\"DAV:\">" +
                    std::string(DAVConnection::kMaxXMLBodySize, ' ') + "</D:propfind>";
  for (const char* method : {"PROPFIND", "MKCOL", "LOCK"}) {
    SCOPED_TRACE(method);
    AuthenticatedRawClient announced(server.port());
    ASSERT_TRUE(announced.ready());
    // Sends the head and none of the body. The refusal has to come from the announced length
    // alone; a server waiting for the body would never answer.
    announced.raw().send(announced.head(
        method, "/docs/x", {"Depth: 0", "Content-Length: " + std::to_string(big.size())}));
    auto refused = announced.raw().readResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);

    // With chunks there is no announced length, so the limit has to be applied while the body is
    // being collected.
    AuthenticatedRawClient inChunks(server.port());
    ASSERT_TRUE(inChunks.ready());
    inChunks.raw().send(
        inChunks.head(method, "/docs/x", {"Depth: 0", "Transfer-Encoding: chunked"}) +
        chunked(big, 64 * 1024));
    auto refusedChunks = inChunks.raw().readResponse();
    ASSERT_TRUE(refusedChunks);
    EXPECT_EQ(refusedChunks->status, 413);
  }
  // MKCOL and LOCK could both have created this item, since a LOCK of a free name makes an empty
  // file.
  EXPECT_FALSE(root.exists("docs/x"));

  // Exactly the limit is accepted.
  std::string limit = "<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>";
  // Padded with spaces after the root element, where XML allows them, so the document stays valid
  // at exactly the limit.
  limit.resize(DAVConnection::kMaxXMLBodySize, ' ');
  CurlResponse accepted =
      curl.request("PROPFIND", server.url("/existing.txt"), {"Depth: 0"}, limit);
  EXPECT_EQ(accepted.status, 207);
}

TEST_F(WebDavConnection, ABillionLaughsBodyIsAnsweredAndTheServerStaysUp) {
  std::string body = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"lollollollollollol\">";
  std::string previous = "a";
  // Every level refers ten times to the one before it, so a1 stands for ten copies of the first
  // text and a12 for 10^12. The body itself stays small enough to pass the size limit, so it is
  // the parsing that is tested here.
  for (int level = 1; level <= 12; ++level) {
    std::string name = "a" + std::to_string(level);
    body += "<!ENTITY " + name + " \"";
    for (int i = 0; i < 10; ++i) body += "&" + previous + ";";
    body += "\">";
    previous = name;
  }
  body +=
      "]><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope><D:locktype>"
      "<D:write/></D:locktype><D:owner><D:href>&" +
      previous + ";</D:href></D:owner></D:lockinfo>";
  CurlResponse lock = curl.request("LOCK", server.url("/existing.txt"), {"Depth: 0"}, body);
  // Checks first that an answer came at all: a server that crashed or hung would show up as a
  // transfer error.
  ASSERT_EQ(lock.code, CURLE_OK);
  EXPECT_EQ(lock.status, 200);
  EXPECT_LT(lock.body.size(), 4096u) << "no entity was expanded into the reply";
  // No PROPFIND body needs a document type: refused as malformed.
  CurlResponse propfind = curl.request("PROPFIND", server.url("/"), {"Depth: 1"}, body);
  EXPECT_EQ(propfind.status, 400);
  // An ordinary request after both bodies, to show that the server still answers and the file is
  // intact.
  EXPECT_EQ(curl.request("GET", server.url("/existing.txt")).body, "previous version");
}

TEST_F(WebDavConnection, BodyFramingRules) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::string> fields;
    std::string body;
    int status;
  } cases[] = {
      // No length and no chunks is an empty body (RFC 9112 6.3), as with an
      // explicit Content-Length: 0.
      {"LOCK without a body and no If", "LOCK", {"Depth: 0"}, "", 403},
      {"LOCK with an empty body and no If", "LOCK", {"Depth: 0", "Content-Length: 0"}, "", 403},
      {"PROPFIND without a body", "PROPFIND", {"Depth: 0"}, "", 207},
      {"PROPFIND with an empty body", "PROPFIND", {"Depth: 0", "Content-Length: 0"}, "", 207},
      {"DELETE may not carry a body", "DELETE", {"Content-Length: 3"}, "abc", 400},
      {"PUT without length or chunks", "PUT", {}, "", 400},
  };
  // A new connection for each case, as a refused request may leave body bytes behind that would be
  // taken for the next one.
  for (const auto& c : cases) {
    AuthenticatedRawClient client(server.port());
    ASSERT_TRUE(client.ready());
    client.raw().send(client.head(c.method, "/existing.txt", c.fields) + c.body);
    auto response = client.raw().readResponse();
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, c.status) << c.name;
  }
  // Covers DELETE and PUT: the refused DELETE must not remove the file, and a PUT without any
  // framing must not pass for an empty upload that wipes it.
  EXPECT_EQ(root.read("existing.txt"), "previous version");
}

TEST_F(WebDavConnection, ARefusedUploadLeavesNoTemporaryFileAndTheConnectionGoesOn) {
  AuthenticatedRawClient client(server.port());
  ASSERT_TRUE(client.ready());
  // More than is kept in memory, so the body goes to a file and there is one to clean up after the
  // refusal.
  std::string body = patterned(DAVConnection::kMaxInMemoryBodySize + 100);
  // A range one byte longer than the body it comes with: refused once the
  // body has arrived, in its file.
  client.raw().send(client.head("PUT", "/existing.txt",
                                {"Content-Length: " + std::to_string(body.size()),
                                 "Content-Range: bytes 0-" + std::to_string(body.size()) + "/*"}) +
                    body);
  auto refused = client.raw().readResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(root.read("existing.txt"), "previous version");
  EXPECT_TRUE(waitUntilEmpty(temporary.path()));
  EXPECT_TRUE(waitUntilNoUploadTemporary(root.path()));

  // Sent on the same connection. It is understood only if the refused body was read to its end.
  client.raw().send(client.head("PUT", "/next.txt", {"Content-Length: 4"}) + "next");
  auto next = client.raw().readResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 201);
}

TEST_F(WebDavConnection, MalformedChunksAreRefusedWithoutLeavingAnything) {
  AuthenticatedRawClient client(server.port());
  ASSERT_TRUE(client.ready());
  // The chunk announces 5 bytes and "hello" fills it, but "XX" stands where the line break must
  // follow.
  client.raw().send(client.head("PUT", "/existing.txt", {"Transfer-Encoding: chunked"}) +
                    "5\r\nhelloXX" + std::string(10, 'y'));
  auto refused = client.raw().readResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  // After a broken chunk there is no telling where the next request begins, so the connection
  // cannot go on as it does after a refusal with a complete body.
  EXPECT_TRUE(client.raw().waitForClose());
  EXPECT_EQ(root.read("existing.txt"), "previous version");
  EXPECT_TRUE(waitUntilEmpty(temporary.path()));
  EXPECT_TRUE(waitUntilNoUploadTemporary(root.path()));
}

// Runs four combinations: replacing a file or creating one, each with an announced length and with
// chunks. In none of them may the unfinished upload reach its destination or leave a trace.
TEST_F(WebDavConnection, AClientThatLeavesMidUploadChangesNothing) {
  for (const char* target : {"/existing.txt", "/docs/new.txt"}) {
    for (bool chunkedUpload : {false, true}) {
      SCOPED_TRACE(std::string(target) + (chunkedUpload ? " chunked" : " announced length"));
      // The folder of the destination, where the temporary file is expected: the share's root for
      // existing.txt, docs for the new file.
      std::string folder = std::string(target) == "/existing.txt" ? root.path() : root.file("docs");
      {
        AuthenticatedRawClient client(server.port());
        ASSERT_TRUE(client.ready());
        std::string part = patterned(3 * 1024 * 1024);
        if (chunkedUpload) {
          client.raw().send(client.head("PUT", target, {"Transfer-Encoding: chunked"}));
          // Hexadecimal 400000 is 4 MiB, and only 3 MiB follow, so the server goes on waiting for
          // the last one.
          client.raw().send("400000\r\n" + part);  // a chunk that never ends
        } else {
          client.raw().send(client.head("PUT", target, {"Content-Length: 100000000"}));
          client.raw().send(part);
        }
        // The body has begun to arrive in a temporary file beside its
        // destination (so that the final rename never copies it).
        for (int i = 0; i < 500 && uploadTemporaryCount(folder) == 0; ++i) {
          // At most 500 rounds of 10 ms, so about five seconds; the loop ends as soon as the file
          // appears.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The client must still be connected at this point. This proves that there was a file to
        // remove, without which the checks after the disconnect would mean nothing.
        EXPECT_EQ(uploadTemporaryCount(folder), 1u);
        EXPECT_EQ(entryCount(temporary.path()), 0u);
      }  // the client disconnects here
      // The server notices the disconnect in its own time, so this has to wait, and it comes
      // before the counts below, which look only once.
      EXPECT_TRUE(waitUntilNoUploadTemporary(folder));
      EXPECT_EQ(root.read("existing.txt"), "previous version");
      // Counts every entry whatever its name, so a leftover that the search for upload files does
      // not recognise is found too.
      auto listed = [](const std::string& folder) {
        return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
      };
      EXPECT_EQ(listed(root.path()), 2) << "only existing.txt and docs";
      EXPECT_EQ(listed(root.file("docs")), 0);
    }
  }
}

// An empty file, one of exactly the limit and one a byte larger, so that both sides of the limit
// must deliver the same bytes.
TEST_F(WebDavConnection, DownloadsAroundTheSynchronousLimit) {
  for (size_t size :
       {size_t{0}, size_t{kMaxSynchronousFileSize}, size_t{kMaxSynchronousFileSize + 1}}) {
    std::string content = patterned(size);
    root.write("big.bin", content);
    std::string downloaded = temporary.file("download");
    CurlResponse response = curl.download(server.url("/big.bin"), downloaded);
    EXPECT_EQ(response.status, 200) << size;
    std::ifstream in(downloaded, std::ios::binary);
    std::string received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Compared inside EXPECT_TRUE, so that a mismatch does not print both contents in full.
    EXPECT_TRUE(received == content) << size;
    fs::remove(downloaded);
  }
  // A folder without an index file is shown as a page of its items.
  CurlResponse folder = curl.request("GET", server.url("/docs/"));
  EXPECT_EQ(folder.status, 200);
  // Looks for the type within the header, as a charset may follow it. A missing header becomes an
  // empty text and fails.
  EXPECT_NE(folder.headers.get("Content-Type").value_or("").find("text/html"), std::string::npos);
  EXPECT_EQ(curl.request("GET", server.url("/missing")).status, 404);
}

}  // namespace
}  // namespace qv::test
