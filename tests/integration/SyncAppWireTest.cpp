// The wire habits of sync apps, replayed step by step against one share:
// each app's requests in the order it sends them, with the answers it needs.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "TestSupport.h"
#include "webdav/DAVConnection.h"

namespace qv::test {
namespace {

// Plays a table of requests against one server and checks each answer. A test builds a list of
// these steps and passes it to replay(), which sends them in order through one curl client,
// compares the status and then runs the step's check on the folder and the reply. The steps share
// the folder, so each depends on what the earlier ones left there and their order is part of the
// test. holds(), absent() and replied() build the common checks.
struct Step {
  const char* name;
  const char* method;
  const char* path;
  std::vector<std::string> headers;  // "{base}": the server's URL without a slash
  // Without a value the request has no body; an empty string is a body of zero bytes, as in the
  // upload of an empty file.
  std::optional<std::string> body;
  long status;
  // May be null when the status says enough.
  std::function<void(const TempDir&, const CurlResponse&)> check;
};

class SyncAppWire : public ::testing::Test {
 protected:
  SyncAppWire() : server(connectionClassOf<DAVConnection>(), root.path()) {}

  void replay(const std::vector<Step>& steps) {
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      std::vector<std::string> headers;
      // Taken by value: the placeholder is replaced in the copy and the step stays as written.
      for (std::string header : step.headers) {
        if (size_t at = header.find("{base}"); at != std::string::npos) header.replace(at, 6, base);
        headers.push_back(header);
      }
      CurlResponse reply = curl.request(step.method, server.url(step.path), headers, step.body);
      // An expectation, not an assertion: later steps still run after a wrong status, so the first
      // failure in the output is the one to look at.
      EXPECT_EQ(reply.status, step.status) << reply.body;
      if (step.check) step.check(root, reply);
    }
  }

  // Has to come before the server, which takes this folder's path when it is built.
  TempDir root;
  TestServer server;
  CurlClient curl;
};

auto holds(const std::string& path, const std::string& content) {
  // Captures copies, because the check runs later, inside replay(), when the arguments may be
  // gone.
  return [path, content](const TempDir& root, const CurlResponse&) {
    EXPECT_EQ(root.read(path), content) << path;
  };
}

auto absent(const std::string& path) {
  return
      [path](const TempDir& root, const CurlResponse&) { EXPECT_FALSE(root.exists(path)) << path; };
}

auto replied(const std::string& body) {
  return [body](const TempDir&, const CurlResponse& reply) { EXPECT_EQ(reply.body, body); };
}

// The status tells whether something was replaced: a PUT gives 201 for a new note and 200 over an
// existing one, and the MOVE gives 204 because note.md is already there.
TEST_F(SyncAppWire, Joplin) {
  replay({
      {"MKCOL with a trailing slash",
       "MKCOL",
       "/Joplin/",
       {},
       std::nullopt,
       201,
       [](const TempDir& root, const CurlResponse&) { EXPECT_TRUE(root.exists("Joplin")); }},
      {"MKCOL of a subfolder", "MKCOL", "/Joplin/.resource/", {}, std::nullopt, 201, nullptr},
      {"PUT of a new note",
       "PUT",
       "/Joplin/note.md",
       {"If-None-Match: JoplinIgnore-4kd83n"},
       "first",
       201,
       holds("Joplin/note.md", "first")},
      // A tag that names no version matches nothing: the upload proceeds.
      {"PUT over a note with a random If-None-Match",
       "PUT",
       "/Joplin/note.md",
       {"If-None-Match: JoplinIgnore-a9f3k2"},
       "second",
       200,
       holds("Joplin/note.md", "second")},
      {"MKCOL of the lock folder", "MKCOL", "/Joplin/locks/", {}, std::nullopt, 201, nullptr},
      {"PUT of a temporary", "PUT", "/Joplin/tmp.md", {}, "moved", 201, nullptr},
      {"MOVE with an absolute Destination and Overwrite T",
       "MOVE",
       "/Joplin/tmp.md",
       {"Destination: {base}/Joplin/note.md", "Overwrite: T"},
       std::nullopt,
       204,
       [](const TempDir& root, const CurlResponse&) {
         // "moved" came from tmp.md; "second" here would mean that the MOVE left the old note in
         // place.
         EXPECT_EQ(root.read("Joplin/note.md"), "moved");
         EXPECT_FALSE(root.exists("Joplin/tmp.md"));
       }},
      {"DELETE of a note",
       "DELETE",
       "/Joplin/note.md",
       {},
       std::nullopt,
       204,
       absent("Joplin/note.md")},
  });
}

// The OPTIONS request comes before the folder exists and must still get 200. The test file holds a
// single space, which has to come back untrimmed.
TEST_F(SyncAppWire, Zotero) {
  replay({
      {"OPTIONS carries a DAV header",
       "OPTIONS",
       "/zotero/",
       {},
       std::nullopt,
       200,
       [](const TempDir&, const CurlResponse& reply) {
         // A missing header becomes an empty string, which fails the check; "1" is the basic
         // WebDAV compliance class.
         EXPECT_TRUE(reply.headers.get("DAV").value_or("").starts_with("1"));
       }},
      {"MKCOL of its folder", "MKCOL", "/zotero/", {}, std::nullopt, 201, nullptr},
      {"GET of a missing .prop", "GET", "/zotero/ABCD2345.prop", {}, std::nullopt, 404, nullptr},
      {"PUT of the test file", "PUT", "/zotero/zotero-test-file.prop", {}, " ", 201, nullptr},
      {"GET of the test file at once",
       "GET",
       "/zotero/zotero-test-file.prop",
       {},
       std::nullopt,
       200,
       replied(" ")},
      {"DELETE of the test file",
       "DELETE",
       "/zotero/zotero-test-file.prop",
       {},
       std::nullopt,
       204,
       absent("zotero/zotero-test-file.prop")},
      {"PUT of an item", "PUT", "/zotero/ABCD2345.zip", {}, "zip bytes", 201, nullptr},
      {"PUT of its .prop",
       "PUT",
       "/zotero/ABCD2345.prop",
       {},
       "<properties version=\"1\"><mtime>1700000000000</mtime></properties>",
       201,
       nullptr},
      {"GET of the .prop written just before",
       "GET",
       "/zotero/ABCD2345.prop",
       {},
       std::nullopt,
       200,
       replied("<properties version=\"1\"><mtime>1700000000000</mtime></properties>")},
  });
}

// The old database is deleted before the MOVE, so nothing is overwritten and the answer is 201
// despite "Overwrite: T"; in the Joplin replay, the same kind of MOVE onto an existing file gives
// 204.
TEST_F(SyncAppWire, KeePass2Android) {
  root.write("db.kdbx", "old database");
  replay({
      {"upload to .tmp", "PUT", "/db.kdbx.tmp", {}, "new database", 201, nullptr},
      {"DELETE of the old", "DELETE", "/db.kdbx", {}, std::nullopt, 204, absent("db.kdbx")},
      {"MOVE of the .tmp with Overwrite T",
       "MOVE",
       "/db.kdbx.tmp",
       {"Destination: {base}/db.kdbx", "Overwrite: T"},
       std::nullopt,
       201,
       [](const TempDir& root, const CurlResponse&) {
         EXPECT_EQ(root.read("db.kdbx"), "new database");
         EXPECT_FALSE(root.exists("db.kdbx.tmp"));
       }},
      {"GET of the database", "GET", "/db.kdbx", {}, std::nullopt, 200, replied("new database")},
  });
}

TEST_F(SyncAppWire, ObsidianRemotelySave) {
  constexpr size_t kPiece = 5 * 1024 * 1024;
  std::string file(12 * 1024 * 1024, '\0');
  // A fixed seed gives the same bytes on each run. Varied content matters: in a file of equal
  // bytes, a piece written at the wrong offset could go unnoticed.
  std::mt19937 random(20);
  for (char& byte : file) byte = static_cast<char>(random());
  const char* type = "Content-Type: application/x-sabredav-partialupdate";
  // The empty PUT comes before the pieces so that each PATCH finds a file to write into.
  std::vector<Step> steps = {
      {"reads the DAV header",
       "OPTIONS",
       "/",
       {},
       std::nullopt,
       200,
       [](const TempDir&, const CurlResponse& reply) {
         EXPECT_NE(reply.headers.get("DAV").value_or("").find("sabredav-partialupdate"),
                   std::string::npos);
       }},
      {"MKCOL of the vault", "MKCOL", "/vault/", {}, std::nullopt, 201, nullptr},
      {"PUT of an empty file", "PUT", "/vault/video.mp4", {}, std::string(), 201, nullptr},
  };
  std::vector<std::string> ranges;
  for (size_t at = 0; at < file.size(); at += kPiece) {
    // The last byte of the range, inclusive. The 12 MiB give 0-5242879, 5242880-10485759 and
    // 10485760-12582911, where the minimum cuts the last piece to 2 MiB.
    size_t end = std::min(file.size(), at + kPiece) - 1;
    ranges.push_back("X-Update-Range: bytes=" + std::to_string(at) + "-" + std::to_string(end));
    steps.push_back({"PATCH of a 5 MB piece",
                     "PATCH",
                     "/vault/video.mp4",
                     {type, ranges.back()},
                     file.substr(at, end - at + 1),
                     204,
                     nullptr});
  }
  steps.push_back({"GET of the whole file",
                   "GET",
                   "/vault/video.mp4",
                   {},
                   std::nullopt,
                   200,
                   [&file](const TempDir& root, const CurlResponse& reply) {
                     EXPECT_EQ(reply.body.size(), file.size());
                     // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 12 MiB
                     // strings on a mismatch.
                     EXPECT_TRUE(reply.body == file) << "the bytes differ";
                     EXPECT_TRUE(root.read("vault/video.mp4") == file);
                   }});
  replay(steps);
  // Makes sure that the loop really split the file, since a single piece would not test writing at
  // an offset.
  EXPECT_EQ(ranges.size(), 3u);
}

}  // namespace
}  // namespace qv::test
