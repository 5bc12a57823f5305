// Stored files sent straight from the file to the socket: whole files and
// single ranges of both file responses arrive byte for byte, in order with
// the replies around them, to clients that read slowly; a file that shrinks
// while it is sent ends the connection instead of hanging it; and no
// descriptor outlives its download, whether it finished or the client left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "WebDavTestSupport.h"
#include "responses/HTTPFileResponse.h"
#include "webdav/DAVConnection.h"

namespace qv::test {
namespace {

// Served by the blocking file response, and by the asynchronous one.
constexpr size_t kSmallSize = 1'000'003;
constexpr size_t kLargeSize = DAVConnection::kMaxSynchronousFileSize + 3'000'005;

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(generator());
  return bytes;
}

// Polls (bounded) until `done` holds.
template <class Condition>
bool eventually(Condition done) {
  for (int i = 0; i < 500 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done();
}

class FileBodySending : public ::testing::Test {
 protected:
  FileBodySending() : server(connectionClassOf<DAVConnection>(), root.path()) {
    small = randomBytes(kSmallSize, 1);
    large = randomBytes(kLargeSize, 2);
    root.write("small.bin", small);
    root.write("large.bin", large);
  }

  std::vector<std::pair<std::string, const std::string&>> files() const {
    return {{"small.bin", small}, {"large.bin", large}};
  }
  // No connection left and no file open by a response.
  bool quiet() {
    return eventually([&] {
      return server.waitForConnections(0, std::chrono::milliseconds(0)) &&
             HTTPFileResponse::openDescriptorCount() == 0;
    });
  }

  TempDir root;
  TestServer server;
  std::string small;
  std::string large;
};

TEST_F(FileBodySending, WholeFilesAndSingleRangesAreByteIdentical) {
  struct Case {
    std::string name;
    std::string range;  // empty: the whole file
    uint64_t from;
    uint64_t length;
  };
  std::vector<Case> cases;
  for (const auto& [name, content] : files()) {
    uint64_t size = content.size();
    cases.push_back({name, "", 0, size});
    cases.push_back({name, "bytes=300000-700000", 300000, 400001});
    cases.push_back({name, "bytes=-500000", size - 500000, 500000});
    cases.push_back({name, "bytes=999999-", 999999, size - 999999});
  }
  // Starts and ends inside a 1 MiB part of the sending, spans several.
  cases.push_back({"large.bin", "bytes=3145721-9437195", 3145721, 6291475});
  CurlClient curl;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.range);
    const std::string& content = c.name == "small.bin" ? small : large;
    std::vector<std::string> fields;
    if (!c.range.empty()) fields.push_back("Range: " + c.range);
    CurlResponse response = curl.request("GET", server.url("/" + c.name), fields);
    EXPECT_EQ(response.status, c.range.empty() ? 200 : 206);
    EXPECT_EQ(response.headers.get("Content-Length"), std::to_string(c.length));
    if (!c.range.empty()) {
      EXPECT_EQ(response.headers.get("Content-Range"), "bytes " + std::to_string(c.from) + "-" +
                                                           std::to_string(c.from + c.length - 1) +
                                                           "/" + std::to_string(content.size()));
    }
    EXPECT_EQ(response.body.size(), c.length);
    EXPECT_TRUE(response.body == content.substr(c.from, c.length)) << "bytes differ";
  }
}

TEST_F(FileBodySending, PipelinedRepliesKeepTheirOrder) {
  AuthenticatedRawClient client(server.port());
  ASSERT_TRUE(client.ready());
  // One send: a range of the large file, the small file whole, a HEAD and a
  // whole large file, each reply's head queued behind the previous file.
  client.raw().send(client.head("GET", "/large.bin", {"Range: bytes=5000000-5999999"}) +
                    client.head("GET", "/small.bin") + client.head("HEAD", "/large.bin") +
                    client.head("GET", "/large.bin"));
  auto ranged = client.raw().readResponse(false, 20000);
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_TRUE(ranged->body == large.substr(5000000, 1000000));
  auto whole = client.raw().readResponse(false, 20000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->body == small);
  auto head = client.raw().readResponse(true, 20000);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.get("Content-Length"), std::to_string(kLargeSize));
  auto last = client.raw().readResponse(false, 20000);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 200);
  EXPECT_TRUE(last->body == large);
}

TEST_F(FileBodySending, ASlowReaderGetsTheWholeFile) {
  CurlClient curl;
  // About a second for the large file: the server finds the socket full
  // again and again and must wait for it each time.
  curl_easy_setopt(curl.handle(), CURLOPT_MAX_RECV_SPEED_LARGE, curl_off_t{16'000'000});
  curl_easy_setopt(curl.handle(), CURLOPT_BUFFERSIZE, 16384L);
  for (const auto& [name, content] : files()) {
    SCOPED_TRACE(name);
    CurlResponse response = curl.request("GET", server.url("/" + name));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body == content) << "bytes differ, " << response.body.size();
  }
}

TEST_F(FileBodySending, AFileThatShrinksWhileItIsSentEndsTheConnection) {
  // Far larger than what the socket buffers on both sides hold: the sending
  // is still under way when the file is cut.
  constexpr off_t kSize = 256 << 20;
  int fd = ::open(root.file("shrinking.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kSize), 0);
  ::close(fd);
  ASSERT_TRUE(quiet());
  int before = openDescriptorCount();
  {
    AuthenticatedRawClient client(server.port());
    ASSERT_TRUE(client.ready());
    client.raw().send(client.head("GET", "/shrinking.bin"));
    auto head = client.raw().readResponse(true, 20000);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->headers.get("Content-Length"), std::to_string(kSize));
    ASSERT_EQ(::truncate(root.file("shrinking.bin").c_str(), 1 << 20), 0);
    std::string received = client.raw().readUntilClose(60000);
    EXPECT_LT(received.size(), static_cast<size_t>(kSize));
    EXPECT_TRUE(client.raw().waitForClose(0)) << "the connection was not closed";
  }
  // Serving goes on, and nothing of the cut download stays open.
  EXPECT_TRUE(CurlClient().request("GET", server.url("/small.bin")).body == small);
  EXPECT_TRUE(quiet());
  EXPECT_TRUE(eventually([&] { return openDescriptorCount() == before; }));
}

TEST_F(FileBodySending, NoDescriptorOutlivesItsDownload) {
  ASSERT_TRUE(quiet());
  int before = openDescriptorCount();
  {
    CurlClient curl;
    for (int i = 0; i < 100; ++i) {
      const char* name = i % 10 == 0 ? "/large.bin" : "/small.bin";
      std::vector<std::string> fields;
      if (i % 3 == 0) fields.push_back("Range: bytes=10-20000");
      EXPECT_EQ(curl.request("GET", server.url(name), fields).status, i % 3 == 0 ? 206 : 200);
    }
  }
  // Clients that leave with most of the body unread, one of each file kind.
  for (int i = 0; i < 20; ++i) {
    AuthenticatedRawClient client(server.port());
    ASSERT_TRUE(client.ready());
    client.raw().send(client.head("GET", i % 2 ? "/large.bin" : "/small.bin"));
    ASSERT_TRUE(client.raw().readResponse(true, 20000));
  }
  EXPECT_TRUE(quiet());
  EXPECT_TRUE(eventually([&] { return openDescriptorCount() == before; }))
      << openDescriptorCount() << " descriptors, " << before << " before";
}

// A file cut short while a slow client downloads it: every byte the client
// gets is one the file held at that offset (never a NUL the file did not
// have), then the connection closes, short of the announced length, and the
// log names the file. The cut lies inside a page the socket may already have
// been given. Both file responses, in the real server.
TEST(FileBodySendingCut, AClientGetsOnlyBytesTheFileHeldThenTheConnectionCloses) {
  TempDir root;
  BinaryServer server(root.path());
  // Far more than the socket buffers on both sides hold.
  const size_t sizes[] = {DAVConnection::kMaxSynchronousFileSize,
                          DAVConnection::kMaxSynchronousFileSize + 24'000'000};
  constexpr off_t kCut = (1 << 20) + 1000;
  for (size_t size : sizes) {
    std::string name = "cut-" + std::to_string(size) + ".bin";
    SCOPED_TRACE(name);
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i)
      content[i] = static_cast<char>(1 + (i * 131 + i / 4093) % 255);
    root.write(name, content);

    AuthenticatedRawClient client(server.port());
    ASSERT_TRUE(client.ready());
    client.raw().send(client.head("GET", "/" + name));
    std::optional<RawResponse> head = client.raw().readResponse(true, 20000);
    ASSERT_TRUE(head);
    ASSERT_EQ(head->headers.get("Content-Length"), std::to_string(size));
    ASSERT_EQ(::truncate(root.file(name).c_str(), kCut), 0);
    std::string body = client.raw().readUntilClose(60000);
    EXPECT_TRUE(client.raw().waitForClose(0)) << "the connection was not closed";
    EXPECT_LT(body.size(), size);
    EXPECT_EQ(body.find('\0'), std::string::npos) << "a NUL byte the file never held";
    size_t differ = 0;
    while (differ < body.size() && body[differ] == content[differ]) ++differ;
    EXPECT_EQ(differ, body.size()) << "bytes differ from offset " << differ;
  }
  std::string log = server.log();
  EXPECT_NE(log.find("Read EOF on file(" + root.file("cut-")), std::string::npos) << log;
}

}  // namespace
}  // namespace qv::test
