// Requests as real WebDAV clients send them (GNOME Files, rclone, the npm
// "webdav" client, neon, the Windows redirector), over the wire with Digest
// credentials, each against a fresh share.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "TestSupport.h"
#include "webdav/DAVConnection.h"
#include "webdav/DAVMethods.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLockBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope>"
    "<D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner><D:href>me</D:href>"
    "</D:owner></D:lockinfo>";

struct WireCase {
  const char* name;
  const char* method;
  const char* path;
  // "{base}" stands for the server's "http://127.0.0.1:port".
  std::vector<std::string> headers;
  std::optional<std::string> body;
  long status;
  std::vector<std::pair<std::string, std::string>> replyHeaders;  // exact values
  std::vector<std::string> replyHas;                              // in the reply body
  std::function<void(const TempDir&)> check;                      // the share afterwards
};

class WebDavClientRequests : public ::testing::Test {
 protected:
  static void populate(const TempDir& root) {
    root.write("file.txt", "content");
    root.write("tree/a.txt", "A");
    root.write("tree/sub/b.txt", "B");
    root.write("a b.txt", "spaced");
  }

  static std::string expand(std::string text, const std::string& base) {
    for (size_t at = text.find("{base}"); at != std::string::npos; at = text.find("{base}")) {
      text.replace(at, 6, base);
    }
    return text;
  }

  void run(const std::vector<WireCase>& cases) {
    for (const WireCase& c : cases) {
      SCOPED_TRACE(c.name);
      TempDir root;
      populate(root);
      TestServer server(connectionClassOf<DAVConnection>(), root.path());
      std::string base = "http://127.0.0.1:" + std::to_string(server.port());
      std::vector<std::string> headers;
      for (const std::string& header : c.headers) headers.push_back(expand(header, base));
      CurlClient curl;
      CurlResponse reply = curl.request(c.method, server.url(c.path), headers, c.body);
      EXPECT_EQ(reply.status, c.status) << reply.body;
      for (const auto& [name, value] : c.replyHeaders) {
        EXPECT_EQ(reply.headers.get(name), expand(value, base)) << name;
      }
      for (const std::string& text : c.replyHas) {
        EXPECT_NE(reply.body.find(expand(text, base)), std::string::npos)
            << text << " not in " << reply.body;
      }
      if (c.check) c.check(root);
    }
  }
};

void unchanged(const TempDir& root) {
  EXPECT_EQ(root.read("file.txt"), "content");
  EXPECT_EQ(root.read("tree/sub/b.txt"), "B");
}

TEST_F(WebDavClientRequests, CopyWithAndWithoutDepth) {
  run({
      {"file without Depth (gvfs, rclone, libcurl)",
       "COPY",
       "/file.txt",
       {"Destination: {base}/copy.txt"},
       std::nullopt,
       201,
       {},
       {},
       [](const TempDir& root) { EXPECT_EQ(root.read("copy.txt"), "content"); }},
      {"folder without Depth copies everything",
       "COPY",
       "/tree",
       {"Destination: {base}/copy"},
       std::nullopt,
       201,
       {},
       {},
       [](const TempDir& root) { EXPECT_EQ(root.read("copy/sub/b.txt"), "B"); }},
      {"file with Depth 0 (shallow copy)",
       "COPY",
       "/file.txt",
       {"Destination: {base}/copy.txt", "Depth: 0"},
       std::nullopt,
       201,
       {},
       {},
       [](const TempDir& root) { EXPECT_EQ(root.read("copy.txt"), "content"); }},
      {"folder with Depth 0 makes the folder alone",
       "COPY",
       "/tree",
       {"Destination: {base}/copy", "Depth: 0"},
       std::nullopt,
       201,
       {},
       {},
       [](const TempDir& root) {
         EXPECT_TRUE(fs::is_directory(root.file("copy")));
         EXPECT_TRUE(fs::is_empty(root.file("copy")));
         EXPECT_EQ(root.read("tree/sub/b.txt"), "B");
       }},
      {"Depth 1 is no copy depth",
       "COPY",
       "/tree",
       {"Destination: {base}/copy", "Depth: 1"},
       std::nullopt,
       404,
       {},
       {},
       [](const TempDir& root) { EXPECT_FALSE(root.exists("copy")); }},
  });
}

TEST_F(WebDavClientRequests, LockDepthAndReply) {
  run({
      {"file without Depth (npm webdav, Windows)",
       "LOCK",
       "/file.txt",
       {"Timeout: Second-3600"},
       kLockBody,
       200,
       {},
       {"<D:depth>0</D:depth>", "<D:timeout>Second-3600</D:timeout>",
        "<D:lockroot><D:href>{base}/file.txt</D:href></D:lockroot>"},
       nullptr},
      {"file with Depth infinity",
       "LOCK",
       "/file.txt",
       {"Depth: infinity"},
       kLockBody,
       200,
       {},
       {"<D:depth>0</D:depth>"},
       nullptr},
      {"folder without Depth", "LOCK", "/tree", {}, kLockBody, 403, {}, {}, nullptr},
      {"folder with Depth infinity",
       "LOCK",
       "/tree",
       {"Depth: infinity"},
       kLockBody,
       403,
       {},
       {},
       nullptr},
      {"lock root escaped like a listing, first granted timeout",
       "LOCK",
       "/a%20b.txt",
       {"Depth: 0", "Timeout: Extend-1, Infinite, Second-4100000000"},
       kLockBody,
       200,
       {},
       {"<D:lockroot><D:href>{base}/a%20b.txt</D:href></D:lockroot>",
        "<D:timeout>Infinite</D:timeout>"},
       nullptr},
      {"tagged refresh (neon) returns the bare token",
       "LOCK",
       "/file.txt",
       {"If: <{base}/file.txt> (<urn:uuid:1111>)", "Timeout: Second-600"},
       "",
       200,
       {{"Lock-Token", "<urn:uuid:1111>"}},
       {"<D:locktoken><D:href>urn:uuid:1111</D:href></D:locktoken>",
        "<D:timeout>Second-600</D:timeout>"},
       nullptr},
      {"refresh with an If header that does not parse",
       "LOCK",
       "/file.txt",
       {"If: <urn:uuid:1111>"},
       "",
       400,
       {},
       {},
       nullptr},
  });
}

TEST_F(WebDavClientRequests, IfHeadersThatDoNotParseChangeNothing) {
  run({
      {"PUT", "PUT", "/file.txt", {"If: (<urn:uuid:1111>"}, "new", 400, {}, {}, unchanged},
      {"DELETE",
       "DELETE",
       "/file.txt",
       {"If: urn:uuid:1111"},
       std::nullopt,
       400,
       {},
       {},
       unchanged},
      {"MOVE",
       "MOVE",
       "/tree",
       {"If: ([unquoted])", "Destination: {base}/moved"},
       std::nullopt,
       400,
       {},
       {},
       unchanged},
      {"a well-formed If does not stand in the way",
       "PUT",
       "/file.txt",
       {"If: (<opaquelocktoken:1234>)"},
       "new",
       200,
       {},
       {},
       [](const TempDir& root) { EXPECT_EQ(root.read("file.txt"), "new"); }},
  });
}

TEST_F(WebDavClientRequests, PropfindOfInfiniteDepth) {
  run({
      {"file without Depth",
       "PROPFIND",
       "/file.txt",
       {},
       std::nullopt,
       207,
       {},
       {"<D:href>/file.txt</D:href>", "<D:getcontentlength>7</D:getcontentlength>"},
       nullptr},
      {"file with Depth infinity",
       "PROPFIND",
       "/file.txt",
       {"Depth: infinity"},
       std::nullopt,
       207,
       {},
       {"<D:href>/file.txt</D:href>"},
       nullptr},
      {"folder with Depth infinity (npm deep listing)",
       "PROPFIND",
       "/tree",
       {"Depth: infinity"},
       std::nullopt,
       403,
       {{"Content-Type", "application/xml; charset=\"utf-8\""}},
       {"<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>"},
       nullptr},
      {"root without Depth",
       "PROPFIND",
       "/",
       {},
       std::nullopt,
       403,
       {},
       {"<D:propfind-finite-depth/>"},
       nullptr},
      {"missing item", "PROPFIND", "/missing", {}, std::nullopt, 404, {}, {}, nullptr},
  });
}

TEST_F(WebDavClientRequests, AllowedMethodsAreNamed) {
  const std::string allow = allowedDAVMethods();
  run({
      {"OPTIONS",
       "OPTIONS",
       "/",
       {"User-Agent: cadaver/0.24"},
       std::nullopt,
       200,
       {{"Allow", allow}, {"MS-Author-Via", "DAV"}, {"DAV", "1"}},
       {},
       nullptr},
      {"OPTIONS from Windows offers locking",
       "OPTIONS",
       "/",
       {"User-Agent: Microsoft-WebDAV-MiniRedir/10.0.19045"},
       std::nullopt,
       200,
       {{"Allow", allow}, {"MS-Author-Via", "DAV"}, {"DAV", "1, 2"}},
       {},
       nullptr},
      {"unknown method",
       "BREW",
       "/file.txt",
       {},
       std::nullopt,
       405,
       {{"Allow", allow}},
       {},
       nullptr},
      {"MKCOL of an existing folder",
       "MKCOL",
       "/tree",
       {},
       std::nullopt,
       405,
       {{"Allow", allowedDAVMethods("MKCOL")}},
       {},
       nullptr},
  });
}

}  // namespace
}  // namespace qv::test
