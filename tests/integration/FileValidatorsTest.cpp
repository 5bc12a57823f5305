// GET and HEAD on the wire: validators, conditional requests, If-Range, media
// types, request targets with characters a URI cannot hold, and files reached
// through symbolic links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "TestSupport.h"
#include "WebDavTestSupport.h"
#include "responses/FileContentCache.h"
#include "support/EntityTag.h"
#include "support/HttpDate.h"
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
    struct stat info {};
    return ::stat(root.file(relative).c_str(), &info) == 0 &&
           cache.find(root.file(relative), info) != nullptr;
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
}

TEST_F(FileValidators, DigestUriMayBeTheRawSpellingOfAnEscapedTarget) {
  root.write("x{y}.txt", "braces");
  RawClient client(server.port());
  client.send("OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::optional<RawResponse> challenge = client.readResponse();
  ASSERT_TRUE(challenge);
  std::string nonce = challengeNonce(challenge->headers).value_or("");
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

}  // namespace
}  // namespace qv::test
