// Names sent in the other Unicode normalization form than the one the file
// system holds (macOS sends NFD, Linux programs write NFC) reach the existing
// item with every method; new names are stored as sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "TestSupport.h"
#include "webdav/DAVConnection.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// "café" composed and decomposed, "naïve" and "Résumé" likewise.
const std::string kCafeNFC = "caf\xC3\xA9";
// The accent follows its base letter as U+0301, bytes CC 81, so this name takes six bytes where
// the composed one takes five.
const std::string kCafeNFD = "cafe\xCC\x81";
const std::string kNaiveNFC = "na\xC3\xAFve";
// U+0308 (CC 88) comes after the plain i. A hex escape swallows any hex digit that follows it, so
// a name with a letter from a to f in that place would need a split literal; v is no such letter.
const std::string kNaiveNFD = "nai\xCC\x88ve";
const std::string kResumeNFC = "R\xC3\xA9sum\xC3\xA9";
const std::string kResumeNFD = "Re\xCC\x81sume\xCC\x81";

// Every byte outside ASCII as a percent escape, as clients send it.
std::string escaped(const std::string& path) {
  std::string text;
  // The loop variable must be unsigned: as a signed char the byte C3 would be negative, pass the
  // test for ASCII and go out unescaped.
  for (unsigned char c : path) {
    // Slashes pass through, so a whole path can be given at once. So do a space and a percent
    // sign, which makes this unfit for names that hold them.
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the terminator: byte C3 becomes %C3.
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      text += escape;
    }
  }
  return text;
}

size_t entriesIn(const std::string& folder) {
  size_t count = 0;
  // Not recursive: a folder counts as one entry whatever it holds.
  for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it) ++count;
  return count;
}

constexpr const char* kLockBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope>"
    "<D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>";
constexpr const char* kProppatchBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propertyupdate xmlns:D=\"DAV:\" "
    "xmlns:Z=\"urn:schemas-microsoft-com:\"><D:set><D:prop><Z:Win32LastModifiedTime>"
    "Wed, 01 Jan 2020 00:00:00 GMT</Z:Win32LastModifiedTime></D:prop></D:set>"
    "</D:propertyupdate>";

// Each row is one request against a fresh copy of the same three items. The status shows whether
// the item was found, and the check looks at the disk for a second item under the other spelling.
TEST(NameNormalization, EveryMethodFindsTheItemInTheOtherForm) {
  struct Case {
    const char* name;
    const char* method;
    std::string path;                  // unescaped
    std::vector<std::string> headers;  // "{base}": the server's URL without a slash
    std::optional<std::string> body;
    long status;
    // May be null where the status says enough; the loop tests it before the call.
    std::function<void(const TempDir&, const CurlResponse&)> check;
  };
  // Three entries are the composed file, the composed folder and plain.txt. A fourth would be a
  // duplicate stored under the spelling the client sent.
  auto untouchedCount = [](const TempDir& root, const CurlResponse&) {
    EXPECT_EQ(entriesIn(root.path()), 3u);
  };
  // The stored forms are mixed on purpose: the names in the root are composed, the file inside the
  // folder is decomposed. A lookup that merely converted the whole path to one form would miss one
  // of them.
  const std::vector<Case> cases = {
      {"GET decomposed",
       "GET",
       "/" + kCafeNFD,
       {},
       std::nullopt,
       200,
       [](const TempDir&, const CurlResponse& r) { EXPECT_EQ(r.body, "composed"); }},
      {"HEAD decomposed", "HEAD", "/" + kCafeNFD, {}, std::nullopt, 200, untouchedCount},
      {"GET composed of a decomposed name",
       "GET",
       "/" + kResumeNFC + "/" + kNaiveNFD,
       {},
       std::nullopt,
       200,
       [](const TempDir&, const CurlResponse& r) { EXPECT_EQ(r.body, "decomposed"); }},
      {"GET each component in the other form",
       "GET",
       "/" + kResumeNFD + "/" + kNaiveNFC,
       {},
       std::nullopt,
       200,
       [](const TempDir&, const CurlResponse& r) { EXPECT_EQ(r.body, "decomposed"); }},
      {"PUT overwrites, no second file",
       "PUT",
       "/" + kCafeNFD,
       {},
       "from a Mac",
       200,
       [](const TempDir& root, const CurlResponse& r) {
         EXPECT_EQ(root.read(kCafeNFC), "from a Mac");
         // Holds on a file system that keeps the two spellings apart; one that treats them as
         // equal would find the file under this name too.
         EXPECT_FALSE(root.exists(kCafeNFD));
         EXPECT_EQ(entriesIn(root.path()), 3u);
       }},
      {"PUT large overwrites, no second file",
       "PUT",
       "/" + kCafeNFD,
       {},
       std::string(2 * 1024 * 1024, 'm'),
       200,
       [](const TempDir& root, const CurlResponse& r) {
         // The same overwrite with 2 MiB, since large bodies wait in a file before they are stored
         // and small ones stay in memory.
         EXPECT_EQ(root.read(kCafeNFC).size(), 2u * 1024 * 1024);
         EXPECT_EQ(entriesIn(root.path()), 3u);
       }},
      {"DELETE decomposed",
       "DELETE",
       "/" + kCafeNFD,
       {},
       std::nullopt,
       204,
       [](const TempDir& root, const CurlResponse&) { EXPECT_FALSE(root.exists(kCafeNFC)); }},
      {"MOVE source decomposed",
       "MOVE",
       "/" + kCafeNFD,
       {"Destination: {base}/moved.txt"},
       std::nullopt,
       201,
       [](const TempDir& root, const CurlResponse&) {
         EXPECT_FALSE(root.exists(kCafeNFC));
         EXPECT_EQ(root.read("moved.txt"), "composed");
       }},
      {"COPY onto a destination in the other form",
       "COPY",
       "/" + kCafeNFC,
       {"Destination: {base}/" + escaped(kResumeNFD + "/" + kNaiveNFC)},
       std::nullopt,
       204,
       [](const TempDir& root, const CurlResponse&) {
         // The destination keeps the spelling it has on disk, not the one in the Destination
         // header, and 204 instead of 201 says that an item was replaced.
         EXPECT_EQ(root.read(kResumeNFC + "/" + kNaiveNFD), "composed");
         EXPECT_EQ(entriesIn(root.file(kResumeNFC)), 1u);
       }},
      {"MOVE onto a destination in the other form",
       "MOVE",
       "/plain.txt",
       {"Destination: {base}/" + escaped(kCafeNFD)},
       std::nullopt,
       204,
       [](const TempDir& root, const CurlResponse&) {
         EXPECT_EQ(root.read(kCafeNFC), "plain");
         // plain.txt has left its place and taken over the existing file, so three entries become
         // two.
         EXPECT_EQ(entriesIn(root.path()), 2u);
       }},
      {"PROPFIND decomposed",
       "PROPFIND",
       "/" + kCafeNFD,
       {"Depth: 0"},
       std::nullopt,
       207,
       [](const TempDir&, const CurlResponse& r) {
         // The stored text "composed" is 8 bytes long. The search is literal, so it depends on the
         // reply using the prefix D.
         EXPECT_NE(r.body.find("<D:getcontentlength>8<"), std::string::npos) << r.body;
       }},
      {"PROPPATCH decomposed",
       "PROPPATCH",
       "/" + kCafeNFD,
       {},
       std::string(kProppatchBody),
       207,
       untouchedCount},
      {"LOCK decomposed locks the file, makes none",
       "LOCK",
       "/" + kCafeNFD,
       {"Timeout: Second-60"},
       std::string(kLockBody),
       200,
       [](const TempDir& root, const CurlResponse&) {
         EXPECT_EQ(root.read(kCafeNFC), "composed");
         // A lock on a name that does not exist would create an empty file; here that would be a
         // fourth entry.
         EXPECT_EQ(entriesIn(root.path()), 3u);
       }},
      {"a new name is stored as sent",
       "PUT",
       "/" + kResumeNFD + "/" + kCafeNFD,
       {},
       "new",
       201,
       [](const TempDir& root, const CurlResponse&) {
         // The folder is matched in its other form while the last component, new in that folder,
         // keeps the bytes sent. The composed file of the same name in the root does not count.
         EXPECT_EQ(root.read(kResumeNFC + "/" + kCafeNFD), "new");
         EXPECT_FALSE(root.exists(kResumeNFC + "/" + kCafeNFC));
       }},
      {"a missing name stays missing", "GET", "/" + kNaiveNFD, {}, std::nullopt, 404, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and server for each row, since rows delete, move and overwrite the items.
    TempDir root;
    root.write(kCafeNFC, "composed");
    root.write(kResumeNFC + "/" + kNaiveNFD, "decomposed");
    root.write("plain.txt", "plain");
    TestServer server(connectionClassOf<DAVConnection>(), root.path());
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    std::vector<std::string> headers;
    for (std::string header : c.headers) {
      // The placeholder is six characters long, and its first occurrence alone is replaced.
      if (size_t at = header.find("{base}"); at != std::string::npos) header.replace(at, 6, base);
      headers.push_back(header);
    }
    CurlClient curl;
    CurlResponse reply = curl.request(c.method, server.url(escaped(c.path)), headers, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.check) c.check(root, reply);
  }
}

}  // namespace
}  // namespace qv::test
