// The folder page on the wire: GET and HEAD of a folder, its policy, names
// that must stay text and links that must lead back to the very item, items
// the server is still building, the order of the rows; and the fields that
// keep every served file from acting as a page of the share.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "Eventually.h"
#include "TestSupport.h"
#include "WebDavTestSupport.h"
#include "responses/FileContentCache.h"
#include "support/FileAttributes.h"
#include "support/QvData.h"
#include "webdav/DAVConnection.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Hashes the raw bytes and encodes the binary digest, not its hex form: SHA-256 sets `length` to
// 32, and those 32 bytes become 44 Base64 characters. That is the form a `'sha256-…'` source takes
// in a Content-Security-Policy.
std::string sha256Base64(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return QvData::base64Encoded(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// The text between the first `open` and the next `close`.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  // Both markers are matched literally, so `<script>` finds a tag without attributes. A missing
  // opening or closing marker gives an empty string, the same result as an empty element.
  size_t start = text.find(open);
  if (start == std::string::npos) return {};
  start += open.size();
  size_t end = text.find(close, start);
  return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

// Undoes the five references a page uses for special characters, one kind per pass over the text.
std::string htmlUnescaped(std::string text) {
  // `&amp;` has to come last. A name that itself contains `&lt;` is written as `&amp;lt;`; with
  // this order it turns back into `&lt;`, while resolving `&amp;` first would let a later pass
  // turn it into `<`.
  static const std::pair<const char*, const char*> kReferences[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [reference, character] : kReferences) {
    // The search goes on one past the inserted character, so a resolved `&` is not read again as
    // the start of another reference: `&amp;amp;` ends as `&amp;`.
    for (size_t at = text.find(reference); at != std::string::npos;
         at = text.find(reference, at + 1)) {
      text.replace(at, std::strlen(reference), character);
    }
  }
  return text;
}

// The links of the rows (name column), in page order, as a browser reads
// them: references resolved.
std::vector<std::string> rowLinks(const std::string& page) {
  // The pattern requires the name cell right before the anchor, which keeps breadcrumb links and
  // the zip link out of the result. The tests rely on this when they count rows and compare their
  // order.
  std::vector<std::string> links;
  static const std::regex kRowLink("<td class=\"name\"><a href=\"([^\"]*)\">");
  for (std::sregex_iterator it(page.begin(), page.end(), kRowLink), end; it != end; ++it)
    links.push_back(htmlUnescaped((*it)[1]));
  return links;
}

using test::eventually;

// Serves a fresh temporary folder to a curl client for each test. The root starts with one file
// and one folder holding a file, so tests that count or order rows must reckon with `hello.txt`
// and `docs/` besides what they add.
class FolderPage : public ::testing::Test {
 protected:
  // The body runs after `server` is constructed, so these entries are added to a folder the server
  // already has as its root.
  FolderPage() : server(connectionClassOf<DAVConnection>(), root.path()) {
    root.write("hello.txt", "hello");
    root.mkdir("docs");
    root.write("docs/a.txt", "a");
  }

  // Declared before `server` because members are built in this order and destroyed in reverse: the
  // path exists when the server receives it, and the folder outlives the server.
  TempDir root;
  TestServer server;
  CurlClient curl;
};

// Covers the root, a folder with and without its final slash, and a folder with a query. A failed
// status ends the test at once, because the header checks after it would say nothing useful.
TEST_F(FolderPage, GetAndHeadOfAFolderWithoutIndexFileAnswerItsPage) {
  for (const char* path : {"/", "/docs/", "/docs", "/docs/?sort=size&order=desc"}) {
    CurlResponse get = curl.request("GET", server.url(path));
    ASSERT_EQ(get.status, 200) << path;
    EXPECT_EQ(get.headers.get("Content-Type"), "text/html; charset=utf-8") << path;
    // `body.size()` counts bytes, as Content-Length does, so a page with multi-byte UTF-8 text
    // must not report its number of characters.
    EXPECT_EQ(get.headers.get("Content-Length"), std::to_string(get.body.size())) << path;
    EXPECT_NE(get.body.find("<!DOCTYPE html>"), std::string::npos) << path;

    // HEAD has to describe the same page GET would send: equal length and equal policy, but no
    // body. The policy contains hashes of the page's script and style, so a HEAD answered with
    // some general policy would differ here.
    CurlResponse head = curl.request("HEAD", server.url(path));
    EXPECT_EQ(head.status, 200) << path;
    EXPECT_EQ(head.body, "") << path;
    EXPECT_EQ(head.headers.get("Content-Length"), get.headers.get("Content-Length")) << path;
    EXPECT_EQ(head.headers.get("Content-Security-Policy"),
              get.headers.get("Content-Security-Policy"))
        << path;
  }
  CurlResponse docs = curl.request("GET", server.url("/docs/"));
  EXPECT_NE(docs.body.find("href=\"/docs/a.txt\""), std::string::npos) << docs.body;
  EXPECT_NE(docs.body.find("href=\"/docs/?download=zip\""), std::string::npos)
      << "each folder page links to its zip";
  EXPECT_EQ(curl.request("GET", server.url("/missing/")).status, 404);
  EXPECT_EQ(curl.request("PROPFIND", server.url("/docs/"), {"Depth: 1"}).status, 207)
      << "WebDAV clients are answered as before";
}

// Checks the policy against the body actually received. The hashes are computed here from the text
// between the tags, so a change of even one space in the script or style, without a matching
// change in the header, fails the test.
TEST_F(FolderPage, PolicyAdmitsExactlyThePagesOwnScriptAndStyle) {
  CurlResponse page = curl.request("GET", server.url("/"));
  ASSERT_EQ(page.status, 200);
  std::string policy = page.headers.get("Content-Security-Policy").value_or("");
  for (const char* directive : {"default-src 'none'", "frame-ancestors 'none'",
                                "connect-src 'self'", "base-uri 'none'", "form-action 'none'"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
  }
  // One search rules out `'unsafe-inline'`, `'unsafe-eval'` and `'unsafe-hashes'` together.
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("sandbox"), std::string::npos) << "the page runs its own script";
  // The text between the tags is hashed with its line breaks and indentation, since a browser
  // hashes the element's exact content. The hash must also directly follow `script-src`, as the
  // first source of that directive.
  EXPECT_NE(policy.find("script-src 'sha256-" +
                        sha256Base64(between(page.body, "<script>", "</script>")) + "'"),
            std::string::npos)
      << policy;
  EXPECT_NE(policy.find("style-src 'sha256-" +
                        sha256Base64(between(page.body, "<style>", "</style>")) + "'"),
            std::string::npos)
      << policy;
  EXPECT_EQ(page.headers.get("X-Content-Type-Options"), "nosniff");
  // Nothing from elsewhere, nothing the policy would block.
  EXPECT_EQ(page.body.find("http://"), std::string::npos);
  EXPECT_EQ(page.body.find("https://"), std::string::npos);
  // The hashes admit whole script and style elements, not attributes. An inline style or a click
  // handler in the markup would be blocked by the browser without any error from the server, so
  // the page must contain neither.
  EXPECT_EQ(page.body.find(" style=\""), std::string::npos);
  EXPECT_EQ(page.body.find(" onclick"), std::string::npos);
}

// An index file replaces the generated page, with or without the final slash. When both names
// exist, `index.html` wins over `index.htm`. Such a file is content of the share and gets the
// `sandbox` policy, unlike the generated page, which must run its own script.
TEST_F(FolderPage, AFolderWithAnIndexFileServesIt) {
  root.mkdir("site");
  root.write("site/index.html", "<p>my site</p>");
  root.mkdir("old");
  root.write("old/index.htm", "<p>old site</p>");
  root.mkdir("both");
  root.write("both/index.htm", "second");
  root.write("both/index.html", "first");
  struct Case {
    const char* path;
    const char* body;
  };
  for (const Case& c : {Case{"/site/", "<p>my site</p>"}, Case{"/site", "<p>my site</p>"},
                        Case{"/old/", "<p>old site</p>"}, Case{"/both/", "first"}}) {
    CurlResponse response = curl.request("GET", server.url(c.path));
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(response.body, c.body) << c.path;
    EXPECT_EQ(response.headers.get("Content-Security-Policy"), "sandbox") << c.path;
  }
}

TEST_F(FolderPage, NamesStayTextAndEveryLinkLeadsToItsItem) {
  // The folder must stay the last entry: the loops below stop one short of the end to handle
  // files, and `names.back()` stands for the folder. The names mix characters special to HTML
  // (`<`, `&`, quotes), to URLs (`%`, `#`, `?`) and bytes outside ASCII or outside UTF-8.
  const std::vector<std::string> names = {
      "<img src=x onerror=alert(1)>.txt",
      "a&b \"quoted\" 'single'.txt",
      "100% #1?.txt",
      "caf\xC3\xA9 \xE2\x98\x95.txt",
      std::string("bytes-\xFF\xFE-not-utf8.bin"),
      "<svg onload=alert(2)>",  // a folder
  };
  // The content repeats the name, so a fetched body tells which file a link really led to.
  for (size_t i = 0; i + 1 < names.size(); ++i) root.write(names[i], "content " + names[i]);
  root.mkdir(names.back());
  root.write(names.back() + "/inner.txt", "inner");

  CurlResponse page = curl.request("GET", server.url("/"));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("<img"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("<svg"), std::string::npos);
  EXPECT_NE(page.body.find("&lt;img src=x onerror=alert(1)&gt;.txt</a>"), std::string::npos);
  EXPECT_NE(page.body.find("a&amp;b &quot;quoted&quot; &#39;single&#39;.txt</a>"),
            std::string::npos);
  // What is shown and what is linked differ on purpose. Each of the two invalid bytes is displayed
  // as U+FFFD, encoded EF BF BD, which loses the original value; the link below keeps them as
  // `%FF%FE` and so still finds the file.
  EXPECT_NE(page.body.find("bytes-\xEF\xBF\xBD\xEF\xBF\xBD-not-utf8.bin</a>"), std::string::npos)
      << "bytes that are not UTF-8 are shown as replacement characters";
  EXPECT_NE(page.body.find("href=\"/%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E.txt\""),
            std::string::npos);
  EXPECT_NE(page.body.find("href=\"/bytes-%FF%FE-not-utf8.bin\""), std::string::npos);

  // Each row's link fetches exactly that item, whatever its name.
  std::vector<std::string> links = rowLinks(page.body);
  // Six names plus the two entries of the fixture make eight rows.
  ASSERT_EQ(links.size(), names.size() + 2);  // with hello.txt and docs/
  size_t files = 0;
  for (const std::string& link : links) {
    CurlResponse item = curl.request("GET", server.url(link));
    EXPECT_EQ(item.status, 200) << link;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
      if (item.body == "content " + names[i]) ++files;
    }
  }
  // Five of the eight links return one of the contents written above. The other three are
  // `hello.txt`, whose body is `hello`, and the two folders, which answer with a page.
  EXPECT_EQ(files, names.size() - 1);

  // A folder's page: its breadcrumb shows its name as text and links back.
  CurlResponse inner = curl.request("GET", server.url("/%3Csvg%20onload%3Dalert%282%29%3E/"));
  ASSERT_EQ(inner.status, 200);
  EXPECT_EQ(inner.body.find("<svg"), std::string::npos);
  EXPECT_NE(inner.body.find("<a href=\"/%3Csvg%20onload%3Dalert%282%29%3E/\">"
                            "&lt;svg onload=alert(2)&gt;</a>"),
            std::string::npos)
      << inner.body;
  // The folder holds one file, and one row is what the page must show: the breadcrumb and any link
  // upward do not count as rows.
  ASSERT_EQ(rowLinks(inner.body).size(), 1u);
  EXPECT_EQ(curl.request("GET", server.url(rowLinks(inner.body)[0])).body, "inner");
}

// The four files get sizes of 1, 5, 300 and 5000 bytes and times that follow a different order, so
// a sort by the wrong column gives a visibly different sequence.
TEST_F(FolderPage, FoldersComeFirstThenTheOrderAskedFor) {
  root.write("b-small.txt", "1");
  root.write("A-large.txt", std::string(5000, 'x'));
  root.write("c-medium.txt", std::string(300, 'x'));
  root.mkdir("z-folder");
  root.mkdir("B-folder");
  // Sets access and modification time to the same whole second. The lambda returns nothing, which
  // the ASSERT macro needs because it leaves the function with a plain `return`.
  auto setTime = [&](const std::string& name, time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, root.file(name).c_str(), times, 0), 0);
  };
  setTime("A-large.txt", 1000000000);
  setTime("b-small.txt", 1700000000);
  setTime("c-medium.txt", 1500000000);
  setTime("hello.txt", 1600000000);
  // Joins the links with a space after each, so one string comparison checks names, order and the
  // number of rows, and a failure prints the complete sequence.
  auto order = [&](const std::string& query) {
    std::vector<std::string> links = rowLinks(curl.request("GET", server.url("/" + query)).body);
    std::string joined;
    for (const std::string& link : links) joined += link + " ";
    return joined;
  };
  const std::string folders = "/B-folder/ /docs/ /z-folder/ ";
  EXPECT_EQ(order(""), folders + "/A-large.txt /b-small.txt /c-medium.txt /hello.txt ");
  // Descending order reverses the folders and the files separately; the folders still come first.
  EXPECT_EQ(order("?sort=name&order=desc"),
            "/z-folder/ /docs/ /B-folder/ /hello.txt /c-medium.txt /b-small.txt /A-large.txt ");
  EXPECT_EQ(order("?sort=size"), folders + "/b-small.txt /hello.txt /c-medium.txt /A-large.txt ");
  // Cuts off the folder part by its length, which is the same in whatever order the folders come.
  // Their times are not set by this test, so their order by date is not fixed. The files then run
  // from 1700000000 down to 1000000000.
  EXPECT_EQ(order("?sort=date&order=desc").substr(folders.size()),
            "/b-small.txt /hello.txt /c-medium.txt /A-large.txt ");

  // Sizes for people, exact in the tooltip; the time for the script and
  // without it.
  std::string page = curl.request("GET", server.url("/")).body;
  // 5000 / 1024 is 4.88, shown as 4.9 KiB, while the tooltip and the data attribute keep the exact
  // count. The time below is 1000000000 seconds after the epoch, the value set for this file.
  EXPECT_NE(page.find("title=\"5,000 bytes\" data-bytes=\"5000\">4.9 KiB</td>"), std::string::npos)
      << page;
  EXPECT_NE(page.find("<time datetime=\"2001-09-09T01:46:40Z\">2001-09-09 01:46 UTC</time>"),
            std::string::npos);
}

// Holds an upload halfway while the page is fetched over a second connection, then completes it
// and expects the finished file in the list.
TEST_F(FolderPage, AnUploadStillArrivingIsNotListed) {
  TempDir temporary;
  TemporaryFolderGuard guard(temporary.path());
  RawClient upload(server.port());
  std::string nonce = test::fetchNonce(upload);
  ASSERT_FALSE(nonce.empty());
  // 3 MiB, of which half goes out with the head. The request stays incomplete until the test sends
  // the rest, so the unfinished file is there for as long as the checks need it.
  const size_t size = 3 << 20;
  upload.send(
      "PUT /big.bin HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
      "\r\nAuthorization: " + digestAuthorization("user", "secret", "PUT", "/big.bin", nonce, 1) +
      "\r\n\r\n" + std::string(size / 2, 'b'));
  std::string building;
  // The server works on the upload on its own time, so the folder is polled until the unfinished
  // file appears. Its name is taken from the disk, since the test knows no more than the `.qv-`
  // prefix.
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : fs::directory_iterator(root.path())) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(".qv-")) building = name;
    }
    return !building.empty();
  }));
  // Written after the scan above, which would otherwise mistake it for the unfinished file. It
  // shows that the prefix alone does not hide an entry.
  root.write(".qv-mine.txt", "a name of the user's");

  std::string page = curl.request("GET", server.url("/")).body;
  EXPECT_EQ(page.find(building), std::string::npos) << page;
  EXPECT_NE(page.find("href=\"/.qv-mine.txt\""), std::string::npos) << page;

  // Subtracting the half sent before, instead of sending `size / 2` again, keeps the total right
  // for odd sizes too.
  upload.send(std::string(size - size / 2, 'b'));
  auto stored = upload.readResponse();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 201);
  EXPECT_NE(curl.request("GET", server.url("/")).body.find("href=\"/big.bin\""), std::string::npos);
}

// Every way a file is answered carries the sandbox and nosniff: small files
// read from disk and kept in memory, large files read on their own queue,
// whole, ranges, HEAD and 304.
TEST_F(FolderPage, EveryFileResponseIsSandboxed) {
  root.write("page.html", "<script>fetch('/hello.txt', {method: 'DELETE'})</script>");
  root.write("kept.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  {
    // Above the size served by blocking reads: a sparse file of 17 MiB.
    std::string big = root.file("big.bin");
    FILE* file = std::fopen(big.c_str(), "w");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(ftruncate(fileno(file), 17 << 20), 0);
    std::fclose(file);
  }
  // A small file stays in memory once it has stood unchanged a while.
  FileContentCache& cache = FileContentCache::shared();
  ASSERT_TRUE(eventually([&] {
    curl.request("GET", server.url("/kept.svg"));
    std::optional<FileAttributes> info = fileAttributesAtPath(root.file("kept.svg"));
    return info && cache.find(root.file("kept.svg"), *info) != nullptr;
  }));
  std::string pageTag =
      curl.request("HEAD", server.url("/page.html")).headers.get("ETag").value_or("");
  std::string keptTag =
      curl.request("HEAD", server.url("/kept.svg")).headers.get("ETag").value_or("");
  std::string bigTag =
      curl.request("HEAD", server.url("/big.bin")).headers.get("ETag").value_or("");

  struct Case {
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    long status;
  };
  const Case cases[] = {
      {"GET", "/page.html", {}, 200},
      {"HEAD", "/page.html", {}, 200},
      {"GET", "/page.html", {"Range: bytes=0-3"}, 206},
      {"GET", "/page.html", {"Range: bytes=0-1,4-5"}, 206},
      {"GET", "/page.html", {"If-None-Match: " + pageTag}, 304},
      {"GET", "/kept.svg", {}, 200},
      {"HEAD", "/kept.svg", {}, 200},
      {"GET", "/kept.svg", {"Range: bytes=1-3"}, 206},
      {"GET", "/kept.svg", {"If-None-Match: " + keptTag}, 304},
      {"GET", "/big.bin", {"Range: bytes=100-199"}, 206},
      {"GET", "/big.bin", {"Range: bytes=0-9,-10"}, 206},
      {"HEAD", "/big.bin", {}, 200},
      {"GET", "/big.bin", {"If-None-Match: " + bigTag}, 304},
      {"GET", "/big.bin", {}, 200},
  };
  for (const Case& c : cases) {
    CurlResponse response = curl.request(c.method, server.url(c.path), c.headers);
    std::string what = std::string(c.method) + " " + c.path + " " +
                       (c.headers.empty() ? std::string() : c.headers[0]);
    EXPECT_EQ(response.status, c.status) << what;
    EXPECT_EQ(response.headers.get("Content-Security-Policy"), "sandbox") << what;
    EXPECT_EQ(response.headers.get("X-Content-Type-Options"), "nosniff") << what;
  }
}

}  // namespace
}  // namespace qv::test
