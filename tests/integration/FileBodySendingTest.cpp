// Stored files sent straight from the file to the socket: whole files and
// single ranges of both file responses arrive byte for byte, in order with
// the replies around them, to clients that read slowly; a file that shrinks
// while it is sent ends the connection instead of hanging it; and no
// descriptor outlives its download, whether it finished or the client left.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Eventually.h"
#include "TestSupport.h"
#include "WebDavTestSupport.h"
#include "responses/FileResponses.h"
#include "responses/HTTPFileResponse.h"
#include "webdav/DAVConnection.h"

namespace qv::test {
namespace {

// Served by the blocking file response, and by the asynchronous one.
constexpr size_t kSmallSize = 1'000'003;
constexpr size_t kLargeSize = kMaxSynchronousFileSize + 3'000'005;

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(generator());
  return bytes;
}

using test::eventually;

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

// A plain loopback client that reads exactly as much as the test asks, so
// the test knows which bytes it holds and which still wait in its socket.
class StallingClient {
 public:
  explicit StallingClient(uint16_t port)
      : fd_(test::connectToLoopback(port)), connected_(fd_ >= 0) {}
  ~StallingClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  bool closed() const { return closed_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Appends at most `most` bytes; false at the close or after `timeoutMs`.
  bool read(std::string& into, size_t most, int timeoutMs = 20000) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, timeoutMs) != 1) return false;
    size_t old = into.size();
    into.resize(old + most);
    ssize_t n = ::recv(fd_, into.data() + old, most, 0);
    into.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    closed_ = n == 0;
    return n > 0;
  }
  // Reads up to the end of a reply head, which it returns; bytes read past it
  // stay for takeBuffered.
  std::string readHead() {
    size_t end;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos)
      if (!read(buffered_, 4096)) return buffered_;
    std::string head = buffered_.substr(0, end + 4);
    buffered_.erase(0, end + 4);
    return head;
  }
  std::string takeBuffered() { return std::exchange(buffered_, {}); }
  // Bytes that arrived and are not read yet.
  size_t waiting() const {
    int count = 0;
    return ::ioctl(fd_, FIONREAD, &count) == 0 ? static_cast<size_t>(count) : 0;
  }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string buffered_;
};

// A file cut short while a client downloads it, at an offset the client has
// not read yet but the server has already handed to the socket, inside a
// page: every byte the client gets is one the file held at that offset
// (the content holds no NUL, so a zeroed page tail shows), then the
// connection closes short of the announced length, and the log names the
// file. Both file responses, in the real server.
TEST(FileBodySendingCut, AClientGetsOnlyBytesTheFileHeldThenTheConnectionCloses) {
  TempDir root;
  BinaryServer server(root.path());
  const size_t sizes[] = {kMaxSynchronousFileSize, kMaxSynchronousFileSize + 16'000'000};
  // What the client reads of the body before it stops reading: enough for
  // the socket buffers to grow, far from the file's end.
  constexpr size_t kReadFirst = 1 << 20;
  // Queued and unread in the client's socket when the file is cut: the cut
  // and the rest of its page lie inside these.
  constexpr size_t kQueuedAtCut = 64 << 10;
  const auto kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  for (size_t size : sizes) {
    std::string name = "cut-" + std::to_string(size) + ".bin";
    SCOPED_TRACE(name);
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i)
      content[i] = static_cast<char>(1 + (i * 131 + i / 4093) % 255);
    root.write(name, content);

    StallingClient client(server.port());
    ASSERT_TRUE(client.connected());
    std::string uri = "/" + name;
    std::string request = "GET " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // The challenge (no body) brings the nonce for the credentials.
    ASSERT_TRUE(client.send(request + "\r\n"));
    std::string head = client.readHead();
    size_t nonceAt = head.find("nonce=\"");
    ASSERT_NE(nonceAt, std::string::npos) << head;
    nonceAt += 7;
    std::string nonce = head.substr(nonceAt, head.find('"', nonceAt) - nonceAt);
    ASSERT_TRUE(client.send(
        request + "Authorization: " + digestAuthorization("user", "secret", "GET", uri, nonce, 1) +
        "\r\n\r\n"));
    head = client.readHead();
    ASSERT_NE(head.find("\r\nContent-Length: " + std::to_string(size) + "\r\n"), std::string::npos)
        << head;
    std::string body = client.takeBuffered();
    while (body.size() < kReadFirst) ASSERT_TRUE(client.read(body, kReadFirst - body.size()));
    ASSERT_TRUE(eventually([&] { return client.waiting() >= kQueuedAtCut; }))
        << client.waiting() << " bytes queued";
    // Past what the client holds, inside a page already queued for it.
    off_t cut = static_cast<off_t>((body.size() / kPage + 1) * kPage + 1000);
    ASSERT_EQ(::truncate(root.file(name).c_str(), cut), 0);

    while (client.read(body, 1 << 20)) {
    }
    EXPECT_TRUE(client.closed()) << "the connection was not closed";
    EXPECT_LT(body.size(), size) << "the connection did not end short";
    size_t nuls = static_cast<size_t>(std::count(body.begin(), body.end(), '\0'));
    EXPECT_EQ(nuls, 0u) << "NUL bytes the file never held, cut at " << cut << ", " << body.size()
                        << " bytes received";
    size_t differ = 0;
    while (differ < body.size() && body[differ] == content[differ]) ++differ;
    EXPECT_EQ(differ, body.size()) << "bytes differ from offset " << differ << ", cut at " << cut;
  }
  std::string log = server.log();
  EXPECT_NE(log.find("Read EOF on file(" + root.file("cut-")), std::string::npos) << log;
}

}  // namespace
}  // namespace qv::test
