// GET and HEAD on the wire: validators, conditional requests, If-Range, media
// types, request targets with characters a URI cannot hold, and files reached
// through symbolic links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "TestSupport.h"
#include "WebDavTestSupport.h"
#include "responses/FileContentCache.h"
#include "support/EntityTag.h"
#include "support/FileAttributes.h"
#include "support/HttpDate.h"
#include "support/Url.h"
#include "webdav/DAVConnection.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

class FileValidators : public ::testing::Test {
 protected:
  FileValidators() : server(connectionClassOf<DAVConnection>(), root.path()) {
    root.write("file.txt", "0123456789");
    root.write("blob.qvunknown", "xyz");
    root.write("page.HTML", "<p>");
  }
  qv::FileValidators validatorsOf(const std::string& relative) {
    return *validatorsForPath(root.file(relative));
  }

  TempDir root;
  TestServer server;
  CurlClient curl;
};

TEST_F(FileValidators, GetAndHeadAnnounceValidatorsAndMediaType) {
  qv::FileValidators expected = validatorsOf("file.txt");
  for (const char* method : {"GET", "HEAD"}) {
    CurlResponse response = curl.request(method, server.url("/file.txt"));
    EXPECT_EQ(response.status, 200) << method;
    EXPECT_EQ(response.headers.get("ETag"), expected.entityTag) << method;
    EXPECT_EQ(response.headers.get("Last-Modified"), expected.lastModifiedText) << method;
    EXPECT_EQ(response.headers.get("Content-Type"), "text/plain") << method;
    EXPECT_EQ(response.headers.get("Content-Length"), "10") << method;
  }
  EXPECT_EQ(curl.request("GET", server.url("/blob.qvunknown")).headers.get("Content-Type"),
            "application/octet-stream");
  EXPECT_EQ(curl.request("HEAD", server.url("/page.HTML")).headers.get("Content-Type"),
            "text/html");
}

TEST_F(FileValidators, ConditionalGetAnswers304Or412) {
  qv::FileValidators v = validatorsOf("file.txt");
  std::string earlier = httpDateString(v.lastModified - 60);
  std::string later = httpDateString(v.lastModified + 60);
  struct Case {
    const char* method;
    std::vector<std::string> fields;
    long status;
  };
  const Case cases[] = {
      {"GET", {"If-None-Match: " + v.entityTag}, 304},
      {"HEAD", {"If-None-Match: " + v.entityTag}, 304},
      {"GET", {"If-None-Match: W/" + v.entityTag}, 304},
      {"GET", {"If-None-Match: \"other\", " + v.entityTag}, 304},
      {"GET", {"If-None-Match: *"}, 304},
      {"GET", {"If-None-Match: \"other\""}, 200},
      {"GET", {"If-Modified-Since: " + v.lastModifiedText}, 304},
      {"GET", {"If-Modified-Since: " + later}, 304},
      {"GET", {"If-Modified-Since: " + earlier}, 200},
      {"GET", {"If-Modified-Since: not a date"}, 200},
      // If-None-Match decides alone when both are sent.
      {"GET", {"If-None-Match: \"other\"", "If-Modified-Since: " + later}, 200},
      {"GET", {"If-Match: " + v.entityTag}, 200},
      {"GET", {"If-Match: \"other\""}, 412},
      {"GET", {"If-Unmodified-Since: " + earlier}, 412},
      {"GET", {"If-Unmodified-Since: " + later}, 200},
  };
  for (const auto& c : cases) {
    CurlResponse response = curl.request(c.method, server.url("/file.txt"), c.fields);
    std::string label = std::string(c.method) + " " + c.fields.front();
    EXPECT_EQ(response.status, c.status) << label;
    if (c.status == 304) {
      EXPECT_EQ(response.body, "") << label;
      EXPECT_EQ(response.headers.get("ETag"), v.entityTag) << label;
      EXPECT_EQ(response.headers.get("Last-Modified"), v.lastModifiedText) << label;
    }
    if (c.status == 200 && std::string(c.method) == "GET") {
      EXPECT_EQ(response.body, "0123456789") << label;
    }
  }
  // A missing file stays 404 whatever the conditions say.
  EXPECT_EQ(curl.request("GET", server.url("/none.txt"), {"If-None-Match: *"}).status, 404);
}

TEST_F(FileValidators, ConnectionStaysUsableAfterA304) {
  AuthenticatedRawClient client(server.port());
  ASSERT_TRUE(client.ready());
  std::string tag = validatorsOf("file.txt").entityTag;
  client.raw().send(client.head("GET", "/file.txt", {"If-None-Match: " + tag}));
  std::optional<RawResponse> notModified = client.raw().readResponse(true);
  ASSERT_TRUE(notModified);
  EXPECT_EQ(notModified->status, 304);
  // Whatever length the head names, no body follows a 304.
  client.raw().send(client.head("GET", "/file.txt"));
  std::optional<RawResponse> next = client.raw().readResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "0123456789");
}

TEST_F(FileValidators, EntityTagChangesWhenTheFileIsRewritten) {
  std::string before = *curl.request("HEAD", server.url("/file.txt")).headers.get("ETag");
  // Same size, same second possibly: the nanoseconds or the inode still differ.
  root.write("file.txt", "9876543210");
  std::string after = *curl.request("HEAD", server.url("/file.txt")).headers.get("ETag");
  EXPECT_NE(before, after);
  EXPECT_EQ(curl.request("GET", server.url("/file.txt"), {"If-None-Match: " + before}).status, 200);
}

// A small file left unchanged for a while is served from memory; every way
// of changing it (in place with the same size, or by putting another file in
// its place) is seen by the next request, with its bytes and its validators.
TEST_F(FileValidators, ASmallFileKeptInMemoryFollowsEveryChange) {
  FileContentCache& cache = FileContentCache::shared();
  auto keptFor = [&](const std::string& relative) {
    std::optional<FileAttributes> info = fileAttributesAtPath(root.file(relative));
    return info && cache.find(root.file(relative), *info) != nullptr;
  };
  auto expectServed = [&](const std::string& body) {
    CurlResponse response = curl.request("GET", server.url("/file.txt"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, body);
    EXPECT_EQ(response.headers.get("ETag"), validatorsOf("file.txt").entityTag);
    EXPECT_EQ(response.headers.get("Content-Type"), "text/plain");
    CurlResponse part = curl.request("GET", server.url("/file.txt"), {"Range: bytes=2-4"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, body.substr(2, 3));
  };

  // Fresh files are read from disk: their times may not tell a second change.
  expectServed("0123456789");
  EXPECT_FALSE(keptFor("file.txt"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  expectServed("0123456789");
  ASSERT_TRUE(keptFor("file.txt"));

  {  // rewritten in place, same size
    std::fstream file(root.file("file.txt"), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0);
    file << "ABCDEFGHIJ";
  }
  expectServed("ABCDEFGHIJ");
  EXPECT_FALSE(keptFor("file.txt"));

  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  expectServed("ABCDEFGHIJ");
  ASSERT_TRUE(keptFor("file.txt"));
  root.write("other.txt", "KLMNOPQRST");
  fs::rename(root.file("other.txt"), root.file("file.txt"));
  expectServed("KLMNOPQRST");
}

TEST_F(FileValidators, IfRangeHonoursRangesOnlyWhileTheValidatorMatches) {
  qv::FileValidators v = validatorsOf("file.txt");
  struct Case {
    std::string ifRange;
    long status;
    const char* body;
  };
  const Case cases[] = {
      {v.entityTag, 206, "234"},
      {"W/" + v.entityTag, 200, "0123456789"},
      {"\"other\"", 200, "0123456789"},
      {v.lastModifiedText, 206, "234"},
      {httpDateString(v.lastModified - 1), 200, "0123456789"},
      {"garbage", 200, "0123456789"},
  };
  for (const auto& c : cases) {
    CurlResponse response = curl.request("GET", server.url("/file.txt"),
                                         {"Range: bytes=2-4", "If-Range: " + c.ifRange});
    EXPECT_EQ(response.status, c.status) << c.ifRange;
    EXPECT_EQ(response.body, c.body) << c.ifRange;
  }
  // A range reply keeps the file's type; a multipart one names its boundary.
  CurlResponse single = curl.request("GET", server.url("/file.txt"), {"Range: bytes=0-0"});
  EXPECT_EQ(single.status, 206);
  EXPECT_EQ(single.headers.get("Content-Type"), "text/plain");
  CurlResponse multi = curl.request("GET", server.url("/file.txt"), {"Range: bytes=0-0,5-6"});
  EXPECT_EQ(multi.status, 206);
  EXPECT_TRUE(multi.headers.get("Content-Type")->starts_with("multipart/byteranges; boundary="));
  EXPECT_EQ(multi.headers.get("ETag"), v.entityTag);
}

TEST_F(FileValidators, NamesWithCharactersNoUriHoldsAreServedByTheirEscapes) {
  struct Name {
    const char* name;
    const char* escaped;
  };
  const Name names[] = {{"a{b}.txt", "a%7Bb%7D.txt"},
                        {"p|q^r`s.txt", "p%7Cq%5Er%60s.txt"},
                        {"caf\xC3\xA9.txt", "caf%C3%A9.txt"},
                        {"100%.txt", "100%25.txt"},
                        {"lt<gt>.txt", "lt%3Cgt%3E.txt"}};
  for (const Name& n : names) root.write(n.name, std::string("content of ") + n.name);

  AuthenticatedRawClient client(server.port());
  ASSERT_TRUE(client.ready());
  for (const Name& n : names) {
    client.raw().send(client.head("GET", "/" + std::string(n.escaped)));
    std::optional<RawResponse> response = client.raw().readResponse();
    ASSERT_TRUE(response) << n.name;
    EXPECT_EQ(response->status, 200) << n.name;
    EXPECT_EQ(response->body, std::string("content of ") + n.name) << n.name;
  }
  // Written raw on the wire, such bytes make no request target: refused, as
  // is a raw byte that is not UTF-8.
  std::vector<std::string> raw;
  for (const Name& n : names) raw.push_back(std::string("/") + n.name);
  raw.push_back("/bad\xFF.txt");
  for (const std::string& target : raw) {
    AuthenticatedRawClient fresh(server.port());
    ASSERT_TRUE(fresh.ready());
    fresh.raw().send(fresh.head("GET", target));
    std::optional<RawResponse> refused = fresh.raw().readResponse();
    ASSERT_TRUE(refused) << target;
    EXPECT_EQ(refused->status, 400) << target;
  }
  // The escaped spelling names the same file.
  client.raw().send(client.head("GET", "/a%7Bb%7D.txt"));
  std::optional<RawResponse> escaped = client.raw().readResponse();
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->status, 200);
}

TEST_F(FileValidators, DigestUriMayBeTheRawSpellingOfAnEscapedTarget) {
  root.write("x{y}.txt", "braces");
  RawClient client(server.port());
  std::string nonce = test::fetchNonce(client);
  ASSERT_FALSE(nonce.empty());
  struct Case {
    std::string digestUri;
    int status;
  };
  const Case cases[] = {
      {"/x%7By%7D.txt", 200}, {"/x{y}.txt", 200}, {"/x%7by%7d.txt", 401}, {"/other.txt", 401}};
  unsigned nc = 0;
  for (const auto& c : cases) {
    client.send("GET /x%7By%7D.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                digestAuthorization("user", "secret", "GET", c.digestUri, nonce, ++nc) +
                "\r\n\r\n");
    std::optional<RawResponse> response = client.readResponse();
    ASSERT_TRUE(response) << c.digestUri;
    EXPECT_EQ(response->status, c.status) << c.digestUri;
  }
}

std::string randomBytes(size_t size) {
  std::mt19937_64 generator(42);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(generator());
  return bytes;
}

TEST_F(FileValidators, SymbolicLinksAreServedWithTheirTargetsBytes) {
  // 20 MB goes through the asynchronous file response, 1 MB through the
  // blocking one: both look at the path the same way.
  for (size_t size : {size_t{20'000'000}, size_t{1'000'000}}) {
    std::string name = "target-" + std::to_string(size);
    std::string content = randomBytes(size);
    root.write(name, content);
    fs::create_symlink(root.file(name), root.file(name + ".link"));
    fs::create_symlink(name, root.file(name + ".relative"));
    for (const char* suffix : {".link", ".relative"}) {
      std::string downloaded = root.file("downloaded");
      CurlResponse response = curl.download(server.url("/" + name + suffix), downloaded);
      EXPECT_EQ(response.status, 200) << name << suffix;
      std::ifstream in(downloaded, std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(got.size(), size) << name << suffix;
      EXPECT_TRUE(got == content) << name << suffix << ": bytes differ";
      EXPECT_EQ(response.headers.get("Content-Length"), std::to_string(size));
      EXPECT_EQ(response.headers.get("ETag"), validatorsOf(name).entityTag);
      fs::remove(downloaded);
    }
    // Ranges and If-Range work the same through a link.
    CurlResponse ranged =
        curl.request("GET", server.url("/" + name + ".link"),
                     {"Range: bytes=100-109", "If-Range: " + validatorsOf(name).entityTag});
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.body, content.substr(100, 10));
  }
}

// Writes `content` over the file at `path` in place (same size) and puts its
// access and modification times back, as "touch -r", "cp -p", "rsync -t" and
// tar leave a file: only the change time shows the write. Repeated until the
// change time has moved past `changedBefore`, which a coarse file-system
// clock may take a tick to do.
void rewriteKeepingTimes(const std::string& path, const std::string& content,
                         const struct stat& changedBefore) {
  struct stat original {};
  ASSERT_EQ(::stat(path.c_str(), &original), 0);
  struct stat now {};
  for (int i = 0; i < 200; ++i) {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0),
              static_cast<ssize_t>(content.size()));
    ::close(fd);
    const struct timespec times[2] = {original.st_atim, original.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    if (now.st_ctim.tv_sec != changedBefore.st_ctim.tv_sec ||
        now.st_ctim.tv_nsec != changedBefore.st_ctim.tv_nsec)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(now.st_size, original.st_size);
  EXPECT_EQ(now.st_mtim.tv_sec, original.st_mtim.tv_sec);
  EXPECT_EQ(now.st_mtim.tv_nsec, original.st_mtim.tv_nsec);
}

// After such a rewrite the validators a client kept no longer name the file:
// no 304 over its stale copy, and no range of the new bytes to complete a
// download of the old ones. Small and larger files, served from memory or
// read from the file, are tagged alike.
TEST_F(FileValidators, ARewriteThatPutsTheModificationTimeBackChangesTheValidators) {
  for (size_t size : {size_t{10}, size_t{300'000}}) {
    std::string name = "restored-" + std::to_string(size);
    std::string path = root.file(name);
    std::string before = randomBytes(size);
    std::string after = before;
    for (char& byte : after) byte = static_cast<char>(byte ^ 0x5A);
    root.write(name, before);
    // An old modification time, as a restored copy has.
    const struct timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    struct stat first {};
    ASSERT_EQ(::stat(path.c_str(), &first), 0);

    CurlResponse kept = curl.request("GET", server.url("/" + name));
    ASSERT_EQ(kept.status, 200) << name;
    ASSERT_TRUE(kept.body == before) << name;
    std::string tag = kept.headers.get("ETag").value_or("");
    std::string date = kept.headers.get("Last-Modified").value_or("");

    rewriteKeepingTimes(path, after, first);
    struct Case {
      std::vector<std::string> fields;
      long status;
    };
    const Case cases[] = {
        {{"If-None-Match: " + tag}, 200},
        {{"Range: bytes=0-3", "If-Range: " + tag}, 200},
        {{"Range: bytes=0-3", "If-Range: " + date}, 200},
        {{"If-Match: " + tag}, 412},
    };
    for (const auto& c : cases) {
      CurlResponse response = curl.request("GET", server.url("/" + name), c.fields);
      std::string label = name + " " + c.fields.back();
      EXPECT_EQ(response.status, c.status) << label;
      if (c.status == 200) {
        EXPECT_TRUE(response.body == after) << label << ": stale bytes";
        EXPECT_NE(response.headers.get("ETag"), tag) << label;
      }
    }
    EXPECT_EQ(curl.request("HEAD", server.url("/" + name)).headers.get("ETag"),
              validatorsOf(name).entityTag)
        << name;
  }
}

// Names are bytes to the file system: one that is not UTF-8 is listed with
// each byte escaped, and its href serves it. Escapes still never lead out of
// the root nor cut a path short.
TEST_F(FileValidators, NamesThatAreNotUtf8AreListedAndServedByTheirHref) {
  root.mkdir("odd");
  const std::string names[] = {"bad\xFF.txt", "latin1-caf\xE9.txt",
                               "\xC0\xAF"
                               "overlong",
                               "\xED\xA0\x80surrogate", "cut\xE2\x82"};
  for (const std::string& name : names) root.write("odd/" + name, "content of " + name);

  CurlResponse listing = curl.request("PROPFIND", server.url("/odd/"), {"Depth: 1"});
  ASSERT_EQ(listing.status, 207);
  AuthenticatedRawClient client(server.port());
  ASSERT_TRUE(client.ready());
  for (const std::string& name : names) {
    std::string href = "/odd/" + percentEncodePath(name);
    EXPECT_NE(listing.body.find("<D:href>" + href + "</D:href>"), std::string::npos) << href;
    client.raw().send(client.head("GET", href));
    std::optional<RawResponse> response = client.raw().readResponse();
    ASSERT_TRUE(response) << href;
    EXPECT_EQ(response->status, 200) << href;
    EXPECT_EQ(response->body, "content of " + name) << href;
    CurlResponse itself = curl.request("PROPFIND", server.url(href), {"Depth: 0"});
    EXPECT_EQ(itself.status, 207) << href;
    EXPECT_NE(itself.body.find("<D:href>" + href + "</D:href>"), std::string::npos) << href;
  }
  root.write("secret.txt", "outside odd");
  const char* refused[] = {"/odd/bad%FF.txt%00.jpg", "/odd/%2E%2E/%2E%2E/%2E%2E/etc/passwd",
                           "/odd/%C0%AE%C0%AE/secret.txt", "/odd/%C0%AF..%C0%AF..%C0%AFsecret.txt"};
  for (const char* target : refused) {
    client.raw().send(client.head("GET", target));
    std::optional<RawResponse> response = client.raw().readResponse();
    ASSERT_TRUE(response) << target;
    EXPECT_EQ(response->status, 404) << target;
  }
}

// Writes through a shared mapping move no timestamp while the written page is
// still dirty, so only the bytes tell. A file kept in memory is read again
// once its bytes are a second old: the new bytes are served within about a
// second, under a tag of their own, which every way of serving the file
// announces. Runs alone: it has a deadline.
class FileValidatorsSerial : public FileValidators {};

TEST_F(FileValidatorsSerial, BytesWrittenThroughAMappingAreServedWithinASecond) {
  std::string path = root.file("mapped.txt");
  root.write("mapped.txt", "AAAAAAAAAA");
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* mapping = ::mmap(nullptr, 10, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(mapping, MAP_FAILED);
  // The first write to the clean page moves the times; the page stays dirty.
  std::memcpy(mapping, "BBBBBBBBBB", 10);

  FileContentCache& cache = FileContentCache::shared();
  auto kept = [&] {
    std::optional<FileAttributes> info = fileAttributesAtPath(path);
    return info && cache.find(path, *info) != nullptr;
  };
  // Kept once it has stood unchanged for a while (bounded wait).
  for (int i = 0; i < 100 && !kept(); ++i) {
    EXPECT_EQ(curl.request("GET", server.url("/mapped.txt")).body, "BBBBBBBBBB");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(kept());
  CurlResponse old = curl.request("GET", server.url("/mapped.txt"));
  EXPECT_EQ(old.body, "BBBBBBBBBB");
  std::string oldTag = old.headers.get("ETag").value_or("");

  std::memcpy(mapping, "CCCCCCCCCC", 10);
  auto written = std::chrono::steady_clock::now();
  CurlResponse fresh;
  while (std::chrono::steady_clock::now() - written < std::chrono::seconds(5)) {
    fresh = curl.request("GET", server.url("/mapped.txt"));
    if (fresh.body != "BBBBBBBBBB") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto took = std::chrono::steady_clock::now() - written;
  ::munmap(mapping, 10);
  EXPECT_EQ(fresh.body, "CCCCCCCCCC");
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  std::string freshTag = fresh.headers.get("ETag").value_or("");
  EXPECT_NE(freshTag, oldTag);
  CurlResponse revalidated =
      curl.request("GET", server.url("/mapped.txt"), {"If-None-Match: " + oldTag});
  EXPECT_EQ(revalidated.status, 200);
  EXPECT_EQ(revalidated.body, "CCCCCCCCCC");
  EXPECT_EQ(validatorsOf("mapped.txt").entityTag, freshTag);
}

}  // namespace
}  // namespace qv::test
