// Requests as real WebDAV clients send them (GNOME Files, rclone, the npm
// "webdav" client, neon, the Windows redirector), over the wire with Digest
// credentials, each against a fresh share.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "TestSupport.h"
#include "support/EntityTag.h"
#include "webdav/DAVConnection.h"
#include "webdav/DAVMethods.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLockBodyWithOwner =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope>"
    "<D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner><D:href>me</D:href>"
    "</D:owner></D:lockinfo>";

// One row of a test table: a request, then what the reply and the share must look like. The tables
// fill it by position, so a new field has to go at the end, or every row shifts its values into
// the wrong members.
struct WireCase {
  const char* name;
  const char* method;
  // Handed to server.url as written, without expand, so a row escapes it itself: "/a%20b.txt"
  // reaches the file "a b.txt".
  const char* path;
  // "{base}" stands for the server's "http://127.0.0.1:port".
  std::vector<std::string> headers;
  // Passed to the client unchanged, which lets a row keep no body (nullopt) apart from a body that
  // is empty ("").
  std::optional<std::string> body;
  long status;
  // Only the headers named here are looked at. Their values may hold "{base}", but "{etag}" is not
  // filled in on this side, since run() expands them without the share.
  std::vector<std::pair<std::string, std::string>> replyHeaders;  // exact values
  std::vector<std::string> replyHas;                              // in the reply body
  // Given the share's folder once the reply is in. Rows that pass nullptr are judged by the reply
  // alone.
  std::function<void(const TempDir&)> check;                      // the share afterwards
};

// Holds no share or server of its own. Tests made of single requests go through run(), which
// builds both for each row; tests whose requests depend on each other build one set and keep it,
// because locks and files must survive from one request to the next.
class WebDavClientRequests : public ::testing::Test {
 protected:
  // The rows rely on these exact contents: "content" is the 7 bytes that PROPFIND must report, the
  // second level of tree shows whether a copy went all the way down, and the space in "a b.txt"
  // forces an escaped URL.
  static void populate(const TempDir& root) {
    root.write("file.txt", "content");
    root.write("tree/a.txt", "A");
    root.write("tree/sub/b.txt", "B");
    root.write("a b.txt", "spaced");
  }

  // Works on its own copy of the text, so the tables stay as they are. Without a root, "{etag}" is
  // left standing. With one, the tag is computed from the file at the time of the call, so a
  // request's headers have to be expanded before that request can change file.txt.
  static std::string expand(std::string text, const std::string& base,
                            const TempDir* root = nullptr) {
    for (size_t at = text.find("{base}"); at != std::string::npos; at = text.find("{base}")) {
      text.replace(at, 6, base);
    }
    // "{etag}": the current entity tag of file.txt.
    if (size_t at = text.find("{etag}"); at != std::string::npos && root) {
      // Replaces the first "{etag}" of the text and no later one. If file.txt cannot supply
      // validators, value() throws and the test fails here instead of sending a header with a hole
      // in it.
      text.replace(at, 6, validatorsForPath(root->file("file.txt")).value().entityTag);
    }
    return text;
  }

  // Every row gets its own share, server and client, so a file changed or a lock taken by one row
  // cannot alter the next, and rows can be added or reordered freely. The checks are EXPECTs: a
  // row that fails still lets the later ones run.
  void run(const std::vector<WireCase>& cases) {
    for (const WireCase& c : cases) {
      // All rows share the same EXPECT lines, so the row's name has to be added to a failure to
      // tell which one it was.
      SCOPED_TRACE(c.name);
      TempDir root;
      // Has to come before the headers are expanded, since "{etag}" is computed from the file.txt
      // written here.
      populate(root);
      // Declared after the share, so it is destroyed first and does not outlive the folder it
      // serves.
      TestServer server(connectionClassOf<DAVConnection>(), root.path());
      std::string base = "http://127.0.0.1:" + std::to_string(server.port());
      std::vector<std::string> headers;
      for (const std::string& header : c.headers) headers.push_back(expand(header, base, &root));
      CurlClient curl;
      CurlResponse reply = curl.request(c.method, server.url(c.path), headers, c.body);
      EXPECT_EQ(reply.status, c.status) << reply.body;
      for (const auto& [name, value] : c.replyHeaders) {
        // get() returns an optional, so a header that is absent differs from any expected value,
        // even an empty one.
        EXPECT_EQ(reply.headers.get(name), expand(value, base)) << name;
      }
      for (const std::string& text : c.replyHas) {
        // A plain substring search: the pieces may come in any order, but their markup must match
        // to the letter, including the D: prefix.
        EXPECT_NE(reply.body.find(expand(text, base)), std::string::npos)
            << text << " not in " << reply.body;
      }
      // Runs while the server is still up, so it sees the share as the reply left it, before any
      // cleanup at shutdown.
      if (c.check) c.check(root);
    }
  }
};

// For requests that must be refused without effect. The file in the deepest folder stands for the
// tree, as a DELETE or MOVE of the folder would take it along. New files are not noticed here, so
// a row that could create one checks for it separately.
void unchanged(const TempDir& root) {
  EXPECT_EQ(root.read("file.txt"), "content");
  EXPECT_EQ(root.read("tree/sub/b.txt"), "B");
}

// A COPY without Depth reaches the whole tree, which the second row proves by reading a file two
// levels down. Depth 0 copies a file as usual but a folder without its contents, and any part of a
// copy made for Depth 1 would fail the last row.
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
         // is_empty is also true for a file of no bytes, so this line is what makes sure the copy
         // is a folder.
         EXPECT_TRUE(fs::is_directory(root.file("copy")));
         EXPECT_TRUE(fs::is_empty(root.file("copy")));
         // The source must keep its contents: a shallow copy leaves them out of the new folder, it
         // does not take them from the old one.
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
       kLockBodyWithOwner,
       200,
       {},
       {"<D:depth>0</D:depth>", "<D:timeout>Second-3600</D:timeout>",
        "<D:lockroot><D:href>{base}/file.txt</D:href></D:lockroot>"},
       nullptr},
      {"file with Depth infinity",
       "LOCK",
       "/file.txt",
       {"Depth: infinity"},
       kLockBodyWithOwner,
       200,
       {},
       {"<D:depth>0</D:depth>"},
       nullptr},
      {"folder without Depth", "LOCK", "/tree", {}, kLockBodyWithOwner, 403, {}, {}, nullptr},
      {"folder with Depth infinity",
       "LOCK",
       "/tree",
       {"Depth: infinity"},
       kLockBodyWithOwner,
       403,
       {},
       {},
       nullptr},
      {"lock root escaped like a listing, first granted timeout",
       "LOCK",
       "/a%20b.txt",
       {"Depth: 0", "Timeout: Extend-1, Infinite, Second-4100000000"},
       kLockBodyWithOwner,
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

// The broken headers each fail differently: a list that is never closed, a token without brackets
// or parentheses, and an entity tag without quotes. All three must end in 400 before the file or
// folder is touched. The last row guards the other side, so that stricter parsing does not start
// to refuse a correct header.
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

// A condition that fails gives 412 and leaves the share alone; one that holds gives the method's
// usual status. In "\"x\", {etag}" one matching tag is enough. The 1994 date fails because
// file.txt was written moments ago. "If-None-Match: *" asks that nothing be there, so DELETE and
// MOVE of an existing item fail it. The MOVE that succeeds shows that the source is judged: its
// destination does not exist and has no tag to match.
TEST_F(WebDavClientRequests, ConditionalChanges) {
  // Builds the check for a successful upload; it fits rows whose body is "new". The name is kept
  // as a pointer, which is fine for the string literals passed here but would dangle for a
  // temporary string's c_str().
  auto created = [](const char* name) {
    return [name](const TempDir& root) { EXPECT_EQ(root.read(name), "new"); };
  };
  run({
      {"PUT If-None-Match * onto an existing file (npm overwrite: false)",
       "PUT",
       "/file.txt",
       {"If-None-Match: *"},
       "new",
       412,
       {},
       {},
       unchanged},
      {"PUT If-None-Match * of a new file",
       "PUT",
       "/fresh.txt",
       {"If-None-Match: *"},
       "new",
       201,
       {},
       {},
       created("fresh.txt")},
      {"PUT If-Match * of a missing file",
       "PUT",
       "/fresh.txt",
       {"If-Match: *"},
       "new",
       412,
       {},
       {},
       [](const TempDir& root) { EXPECT_FALSE(root.exists("fresh.txt")); }},
      {"PUT with a stale entity tag",
       "PUT",
       "/file.txt",
       {"If-Match: \"stale\""},
       "new",
       412,
       {},
       {},
       unchanged},
      {"PUT with the current entity tag",
       "PUT",
       "/file.txt",
       {"If-Match: \"x\", {etag}"},
       "new",
       200,
       {},
       {},
       created("file.txt")},
      {"PUT with an old date",
       "PUT",
       "/file.txt",
       {"If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT"},
       "new",
       412,
       {},
       {},
       unchanged},
      {"DELETE with a stale entity tag",
       "DELETE",
       "/file.txt",
       {"If-Match: \"stale\""},
       std::nullopt,
       412,
       {},
       {},
       unchanged},
      {"DELETE If-None-Match *",
       "DELETE",
       "/tree",
       {"If-None-Match: *"},
       std::nullopt,
       412,
       {},
       {},
       unchanged},
      {"DELETE with the current entity tag",
       "DELETE",
       "/file.txt",
       {"If-Match: {etag}"},
       std::nullopt,
       204,
       {},
       {},
       [](const TempDir& root) { EXPECT_FALSE(root.exists("file.txt")); }},
      {"COPY with a stale entity tag",
       "COPY",
       "/file.txt",
       {"If-Match: \"stale\"", "Destination: {base}/copy.txt"},
       std::nullopt,
       412,
       {},
       {},
       [](const TempDir& root) { EXPECT_FALSE(root.exists("copy.txt")); }},
      {"MOVE If-None-Match *",
       "MOVE",
       "/file.txt",
       {"If-None-Match: *", "Destination: {base}/moved.txt"},
       std::nullopt,
       412,
       {},
       {},
       [](const TempDir& root) {
         // unchanged() sees that the source is still there, but not whether a copy also appeared
         // under the new name, hence the second check.
         unchanged(root);
         EXPECT_FALSE(root.exists("moved.txt"));
       }},
      {"MOVE with the current entity tag",
       "MOVE",
       "/file.txt",
       {"If-Match: {etag}", "Destination: {base}/moved.txt"},
       std::nullopt,
       201,
       {},
       {},
       [](const TempDir& root) { EXPECT_EQ(root.read("moved.txt"), "content"); }},
  });
}

// davfs2 with locks creates a file by locking its new name, which leaves an
// empty file, then uploads it with "If-None-Match: *" and the lock's token.
// For that lock's holder the empty file stands for a free name; for anyone
// else, and once it holds data, it is a file like any other.
TEST_F(WebDavClientRequests, AFileMadeByALockIsFreeForTheLockHoldersFirstUpload) {
  TempDir root;
  TestServer server(connectionClassOf<DAVConnection>(), root.path());
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  CurlClient curl;
  CurlResponse locked = curl.request("LOCK", server.url("/new.txt"), {}, kLockBodyWithOwner);
  ASSERT_EQ(locked.status, 200) << locked.body;
  std::optional<std::string> lockToken = locked.headers.get("Lock-Token");
  ASSERT_TRUE(lockToken);
  EXPECT_EQ(root.read("new.txt"), "");
  std::string ifToken = "If: <" + base + "/new.txt> (" + *lockToken + ")";

  EXPECT_EQ(curl.request("PUT", server.url("/new.txt"),
                         {"If-None-Match: *", "If: (<urn:uuid:someone-else>)"}, "theirs")
                .status,
            412);
  EXPECT_EQ(curl.request("PUT", server.url("/new.txt"), {"If-None-Match: *"}, "theirs").status,
            412);
  EXPECT_EQ(root.read("new.txt"), "");

  CurlResponse first =
      curl.request("PUT", server.url("/new.txt"), {"If-None-Match: *", ifToken}, "first");
  EXPECT_TRUE(first.status == 200 || first.status == 201 || first.status == 204) << first.status;
  EXPECT_EQ(root.read("new.txt"), "first");

  // Now it holds data: the same request may not overwrite it.
  EXPECT_EQ(
      curl.request("PUT", server.url("/new.txt"), {"If-None-Match: *", ifToken}, "second").status,
      412);
  EXPECT_EQ(root.read("new.txt"), "first");

  // A lock of a file that was already there, empty, frees nothing.
  root.write("empty.txt", "");
  CurlResponse existing = curl.request("LOCK", server.url("/empty.txt"), {}, kLockBodyWithOwner);
  ASSERT_EQ(existing.status, 200);
  std::string existingToken =
      "If: <" + base + "/empty.txt> (" + existing.headers.get("Lock-Token").value_or("") + ")";
  EXPECT_EQ(
      curl.request("PUT", server.url("/empty.txt"), {"If-None-Match: *", existingToken}, "over")
          .status,
      412);
  EXPECT_EQ(root.read("empty.txt"), "");
}

TEST_F(WebDavClientRequests, PutRepliesCarryTheValidatorsOfTheStoredFile) {
  TempDir root;
  populate(root);
  TestServer server(connectionClassOf<DAVConnection>(), root.path());
  CurlClient curl;
  for (long status : {201L, 200L}) {
    CurlResponse reply = curl.request("PUT", server.url("/stored.txt"), {}, "data");
    EXPECT_EQ(reply.status, status);
    std::optional<qv::FileValidators> stored = validatorsForPath(root.file("stored.txt"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(reply.headers.get("ETag"), stored->entityTag);
    EXPECT_EQ(reply.headers.get("Last-Modified"), stored->lastModifiedText);
  }
}

// A missing Depth counts as infinity. For a file that is harmless, as it has no members, so it is
// listed; a folder is refused with 403 and the error element that names the reason. The last row
// also has no Depth but expects 404, so whether the item exists must be settled before its depth
// is judged.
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

// The DAV header depends on the User-Agent: the two OPTIONS rows differ in that alone, and only
// the Windows one is offered class 2, which stands for locking. BREW is refused for every path and
// gets the full list, while MKCOL is refused for this folder and gets the list made for that
// method.
TEST_F(WebDavClientRequests, AllowedMethodsAreNamed) {
  // Taken from the server's own function, so a new method needs no change here. The rows prove
  // that the header carries the list, not which methods are in it.
  const std::string allow = allowedDAVMethods();
  run({
      {"OPTIONS",
       "OPTIONS",
       "/",
       {"User-Agent: cadaver/0.24"},
       std::nullopt,
       200,
       {{"Allow", allow},
        {"MS-Author-Via", "DAV"},
        {"DAV", "1, sabredav-partialupdate, <http://apache.org/dav/propset/fs/1>"}},
       {},
       nullptr},
      {"OPTIONS from Windows offers locking",
       "OPTIONS",
       "/",
       {"User-Agent: Microsoft-WebDAV-MiniRedir/10.0.19045"},
       std::nullopt,
       200,
       {{"Allow", allow},
        {"MS-Author-Via", "DAV"},
        {"DAV", "1, 2, sabredav-partialupdate, <http://apache.org/dav/propset/fs/1>"}},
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

// The Windows redirector copying a file onto the share and renaming it, as it
// sends the requests (its User-Agent on every one).
TEST_F(WebDavClientRequests, WindowsExplorerCopiesAndRenamesAFile) {
  TempDir root;
  populate(root);
  TestServer server(connectionClassOf<DAVConnection>(), root.path());
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string agent = "User-Agent: Microsoft-WebDAV-MiniRedir/10.0.19045";
  CurlClient curl;

  CurlResponse options = curl.request("OPTIONS", server.url("/"), {agent});
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.headers.get("DAV"),
            "1, 2, sabredav-partialupdate, <http://apache.org/dav/propset/fs/1>");
  EXPECT_EQ(options.headers.get("MS-Author-Via"), "DAV");

  EXPECT_EQ(curl.request("PROPFIND", server.url("/"), {agent, "Depth: 1"}).status, 207);
  EXPECT_EQ(curl.request("PROPFIND", server.url("/copy.bin"), {agent, "Depth: 0"}).status, 404);
  EXPECT_EQ(curl.request("PUT", server.url("/copy.bin"), {agent}, "").status, 201);
  EXPECT_EQ(root.read("copy.bin"), "");

  CurlResponse lock = curl.request("LOCK", server.url("/copy.bin"), {agent, "Timeout: Second-3600"},
                                   kLockBodyWithOwner);
  ASSERT_EQ(lock.status, 200) << lock.body;
  std::optional<std::string> token = lock.headers.get("Lock-Token");
  ASSERT_TRUE(token);
  EXPECT_NE(lock.body.find("<D:timeout>Second-3600</D:timeout>"), std::string::npos);

  std::string data(100000, 'w');
  EXPECT_EQ(
      curl.request("PUT", server.url("/copy.bin"), {agent, "If: (" + *token + ")"}, data).status,
      200);
  EXPECT_EQ(root.read("copy.bin"), data);

  std::string proppatch =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:propertyupdate xmlns:D=\"DAV:\" "
      "xmlns:Z=\"urn:schemas-microsoft-com:\"><D:set><D:prop>"
      "<Z:Win32CreationTime>Wed, 05 Mar 2014 09:07:02 GMT</Z:Win32CreationTime>"
      "<Z:Win32LastAccessTime>Wed, 16 Dec 2026 13:00:00 GMT</Z:Win32LastAccessTime>"
      "<Z:Win32LastModifiedTime>Wed, 05 Mar 2014 09:07:02 GMT</Z:Win32LastModifiedTime>"
      "<Z:Win32FileAttributes>00000020</Z:Win32FileAttributes>"
      "</D:prop></D:set></D:propertyupdate>";
  CurlResponse patched = curl.request("PROPPATCH", server.url("/copy.bin"),
                                      {agent, "If: (" + *token + ")"}, proppatch);
  EXPECT_EQ(patched.status, 207);
  // The times set the file's, the others are kept as given: every property
  // is answered 200, in one propstat.
  EXPECT_NE(patched.body.find("<P:Win32LastModifiedTime xmlns:P=\"urn:schemas-microsoft-com:\"/>"),
            std::string::npos)
      << patched.body;
  size_t success = patched.body.find("<D:status>HTTP/1.1 200 OK</D:status>");
  EXPECT_NE(success, std::string::npos) << patched.body;
  EXPECT_EQ(success, patched.body.rfind("<D:status>")) << patched.body;
  EXPECT_EQ(patched.body.find("<D:status>HTTP/1.1 4"), std::string::npos) << patched.body;
  EXPECT_NE(patched.body.find("Win32FileAttributes"), std::string::npos) << patched.body;
  struct stat info {};
  ASSERT_EQ(stat(root.file("copy.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, 1394010422);  // Wed, 05 Mar 2014 09:07:02 GMT
  EXPECT_EQ(info.st_atime, 1797426000);  // Wed, 16 Dec 2026 13:00:00 GMT
  EXPECT_EQ(root.read("copy.bin"), data);

  EXPECT_EQ(
      curl.request("UNLOCK", server.url("/copy.bin"), {agent, "Lock-Token: " + *token}).status,
      204);
  EXPECT_EQ(curl.request("MOVE", server.url("/copy.bin"),
                         {agent, "Destination: " + base + "/renamed.bin"})
                .status,
            201);
  EXPECT_EQ(root.read("renamed.bin"), data);
  EXPECT_FALSE(root.exists("copy.bin"));
}

// Two limits of PROPPATCH: without credentials it is answered 401, and with them a body above the
// XML limit is answered 413.
TEST_F(WebDavClientRequests, ProppatchNeedsCredentialsAndKeepsTheXMLLimit) {
  TempDir root;
  populate(root);
  TestServer server(connectionClassOf<DAVConnection>(), root.path());
  std::string body = "<D:propertyupdate xmlns:D=\"DAV:\"/>";
  // Writes its bytes as given, so the challenge itself becomes visible. CurlClient would answer it
  // with credentials.
  RawClient anonymous(server.port());
  anonymous.send("PROPPATCH /file.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
  std::optional<RawResponse> challenged = anonymous.readResponse();
  ASSERT_TRUE(challenged);
  EXPECT_EQ(challenged->status, 401);

  CurlClient curl;
  // The spaces alone fill the limit and the tags go beyond it. The XML is well-formed, so its size
  // is the only reason to refuse it.
  std::string huge = "<D:propertyupdate xmlns:D=\"DAV:\">" +
                     std::string(DAVConnection::kMaxXMLBodySize, ' ') + "</D:propertyupdate>";
  EXPECT_EQ(curl.request("PROPPATCH", server.url("/file.txt"), {}, huge).status, 413);
  EXPECT_EQ(root.read("file.txt"), "content");
}

}  // namespace
}  // namespace qv::test
