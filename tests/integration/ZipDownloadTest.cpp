// "GET <folder>/?download=zip": the folder's tree as a valid ZIP archive,
// checked with Python's zipfile and "unzip -t": names (nested, non-ASCII,
// empty folders), contents, the download's name; links only inside the
// share; the server's own unfinished items left out; HEAD without a walk.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "TestSupport.h"
#include "responses/ZipFolderResponse.h"
#include "webdav/DAVConnection.h"
#include "webdav/RunJournal.h"

namespace qv {
namespace {

using test::CurlClient;
using test::TempDir;
using test::TestServer;

// Every member as "name size crc-checked" lines, sorted, read by Python's
// zipfile, which checks each member's CRC as it reads it.
std::string membersByPython(const std::string& archive) {
  std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "lines = []\n"
      "for info in z.infolist():\n"
      "    data = z.read(info)\n"
      "    lines.append('%s %d %s' % (info.filename, len(data), data.decode('utf-8', 'replace')))\n"
      "print('\\n'.join(sorted(lines)))\n";
  TempDir scratch;
  scratch.write("list.py", script);
  test::CommandResult r = test::runCommand("python3 " + scratch.file("list.py") + " " + archive);
  return r.status == 0 ? r.output : "python failed: " + r.output;
}

class ZipDownload : public ::testing::Test {
 protected:
  // The path is spelled out for the server instead of using share, which is assigned only in the
  // body. The tree is filled after the server is constructed but before any request is sent.
  ZipDownload() : server(connectionClassOf<DAVConnection>(), root.path() + "/Shared Stuff") {
    share = root.path() + "/Shared Stuff";
    root.write("Shared Stuff/top.txt", "top");
    root.write("Shared Stuff/sub/inner.txt", "inner");
    root.write("Shared Stuff/sub/deeper/deepest.txt", "deepest");
    root.mkdir("Shared Stuff/sub/empty");
    root.write("Shared Stuff/Grüße/naïve café.txt", "ünïcödé");
    // Begins with the same prefix as the server's unfinished items but has no journal entry, so it
    // has to appear in archives.
    root.write("Shared Stuff/.qv-mine.txt", "the user's own");
    // A name whose bytes are not UTF-8.
    root.write("Shared Stuff/odd/bad\xff.txt", "odd");
    // Lies beside the share under the same root, so only the links made below lead to it.
    root.write("outside/secret.txt", "not shared");
    ::symlink("sub/inner.txt", (share + "/link-inside.txt").c_str());
    ::symlink((root.path() + "/outside/secret.txt").c_str(), (share + "/link-out.txt").c_str());
    ::symlink((root.path() + "/outside").c_str(), (share + "/folder-out").c_str());
    // A link back to the folder it is in: followed, it would never end.
    ::symlink(".", (share + "/sub/loop").c_str());
    ::symlink("missing", (share + "/dangling").c_str());
  }
  // Returns the path of the saved archive; pass response to get the status and headers as well.
  std::string download(const std::string& path, test::CurlResponse* response = nullptr) {
    std::string file = scratch.file("download.zip");
    CurlClient curl;
    test::CurlResponse r = curl.download(server.url(path), file);
    if (response) *response = r;
    return file;
  }
  TempDir root;
  std::string share;
  TestServer server;
  TempDir scratch;
};

TEST_F(ZipDownload, TheWholeShareIsAValidArchiveOfItsTree) {
  test::CurlResponse response;
  std::string archive = download("/?download=zip", &response);
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("Content-Type").value_or(""), "application/zip");
  EXPECT_EQ(response.headers.get("Content-Disposition").value_or(""),
            "attachment; filename=\"Shared Stuff.zip\"");
  EXPECT_EQ(membersByPython(archive),
            ".qv-mine.txt 14 the user's own\n"
            "Grüße/ 0 \n"
            "Grüße/naïve café.txt 11 ünïcödé\n"
            "link-inside.txt 5 inner\n"
            "odd/ 0 \n"
            "odd/bad\uFFFD.txt 3 odd\n"
            "sub/ 0 \n"
            "sub/deeper/ 0 \n"
            "sub/deeper/deepest.txt 7 deepest\n"
            "sub/empty/ 0 \n"
            "sub/inner.txt 5 inner\n"
            "top.txt 3 top\n");
  test::CommandResult tested = test::runCommand("unzip -t " + archive);
  EXPECT_EQ(tested.status, 0) << tested.output;
  EXPECT_NE(tested.output.find("No errors detected"), std::string::npos) << tested.output;
}

TEST_F(ZipDownload, AFolderIsArchivedUnderItsOwnName) {
  struct Case {
    const char* path;
    const char* disposition;
    const char* members;
  };
  // Member names start below the requested folder: /sub/ lists "deeper/", not "sub/deeper/". The
  // path works with or without its final slash. In the plain file name each non-ASCII byte becomes
  // an underscore, so the two letters of two bytes each in "Grüße" give "Gr____e".
  const Case cases[] = {
      {"/sub/?download=zip", "attachment; filename=\"sub.zip\"",
       "deeper/ 0 \ndeeper/deepest.txt 7 deepest\nempty/ 0 \ninner.txt 5 inner\n"},
      {"/sub/empty?download=zip", "attachment; filename=\"empty.zip\"", ""},
      {"/Gr%C3%BC%C3%9Fe/?download=zip",
       "attachment; filename=\"Gr____e.zip\"; filename*=UTF-8''Gr%C3%BC%C3%9Fe.zip",
       "naïve café.txt 11 ünïcödé\n"},
  };
  for (const Case& c : cases) {
    test::CurlResponse response;
    std::string archive = download(c.path, &response);
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(response.headers.get("Content-Disposition").value_or(""), c.disposition) << c.path;
    std::string members = membersByPython(archive);
    if (std::string(c.members).empty()) {
      // Python prints a bare newline when there are no members, so an empty archive does not give
      // an empty string.
      EXPECT_TRUE(members.empty() || members == "\n") << c.path << ": " << members;
    } else {
      EXPECT_EQ(members, c.members) << c.path;
    }
  }
}

TEST_F(ZipDownload, TheServersUnfinishedItemsAreLeftOut) {
  std::string building = share + "/.qv-building.tmp";
  // The test server runs in this process and shares the journal. The open entry is what sets this
  // file apart from .qv-mine.txt, so it must stay open until the download is done.
  uint64_t number = RunJournal::shared().begin(building);
  root.write("Shared Stuff/.qv-building.tmp", "half an upload");
  std::string archive = download("/?download=zip");
  RunJournal::shared().finish(number);
  std::string members = membersByPython(archive);
  EXPECT_EQ(members.find(".qv-building.tmp"), std::string::npos) << members;
  EXPECT_NE(members.find(".qv-mine.txt"), std::string::npos) << members;
}

TEST_F(ZipDownload, HeadAnswersTheHeadAlone) {
  CurlClient curl;
  auto r = curl.request("HEAD", server.url("/sub/?download=zip"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "application/zip");
  EXPECT_EQ(r.headers.get("Content-Disposition").value_or(""), "attachment; filename=\"sub.zip\"");
  // The headers match those of a GET, but no archive bytes follow.
  EXPECT_TRUE(r.body.empty());
}

TEST_F(ZipDownload, OtherQueriesMapAsBefore) {
  CurlClient curl;
  // A file with the query is the file; a folder with another query is what
  // it always was.
  auto file = curl.request("GET", server.url("/top.txt?download=zip"));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "top");
  auto plain = curl.request("GET", server.url("/sub/"));
  auto other = curl.request("GET", server.url("/sub/?download=tar"));
  // Compared with the answer for the bare folder, not with a fixed code: an unknown download value
  // must change nothing.
  EXPECT_EQ(other.status, plain.status);
  EXPECT_NE(other.headers.get("Content-Type").value_or(""), "application/zip");
  auto missing = curl.request("GET", server.url("/nothing/?download=zip"));
  EXPECT_EQ(missing.status, 404);
}

TEST(ContentDisposition, QuotesSafelyAndAddsTheExactNameWhenNeeded) {
  struct Case {
    std::string name;
    std::string value;
  };
  // Quotes, backslashes, percent signs, line breaks and non-ASCII bytes each become one underscore
  // in the plain name; a space is kept. Once anything has been replaced, filename* adds the exact
  // name, percent-encoded as UTF-8. "日本" is two characters of three bytes, hence six underscores.
  // Replacing CR and LF keeps a name from breaking the header line.
  const Case cases[] = {
      {"plain.zip", "attachment; filename=\"plain.zip\""},
      {"with space.zip", "attachment; filename=\"with space.zip\""},
      {"quote\"back\\slash.zip",
       "attachment; filename=\"quote_back_slash.zip\"; filename*=UTF-8''quote%22back%5Cslash.zip"},
      {"100%.zip", "attachment; filename=\"100_.zip\"; filename*=UTF-8''100%25.zip"},
      {"line\r\nbreak.zip",
       "attachment; filename=\"line__break.zip\"; filename*=UTF-8''line%0D%0Abreak.zip"},
      {"日本.zip", "attachment; filename=\"______.zip\"; filename*=UTF-8''%E6%97%A5%E6%9C%AC.zip"},
  };
  for (const Case& c : cases) EXPECT_EQ(attachmentDisposition(c.name), c.value) << c.name;
}

}  // namespace
}  // namespace qv
