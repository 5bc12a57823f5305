// A request refused before its body is read: a small body framed by its
// length is read past and the connection serves the next request; a larger
// or chunked one, or one the client holds back for "100 Continue", still
// ends the connection after the reply. Over plain TCP and over TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "TlsClient.h"
#include "WebDavTestSupport.h"
#include "platform/TlsIdentity.h"
#include "webdav/DAVConnection.h"

namespace qv {
namespace {

// One client connection, plain or TLS, for exact bytes.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual bool send(const std::string& bytes) = 0;
  virtual std::optional<test::RawResponse> readResponse() = 0;
  // True when the server ends the connection within a bounded wait.
  virtual bool closes() = 0;
};

class PlainPeer : public Peer {
 public:
  explicit PlainPeer(uint16_t port) : client_(port) {}
  bool send(const std::string& bytes) override {
    client_.send(bytes);
    return true;
  }
  std::optional<test::RawResponse> readResponse() override { return client_.readResponse(); }
  bool closes() override { return client_.waitForClose(); }

 private:
  test::RawClient client_;
};

int connectToLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class TlsPeer : public Peer {
 public:
  TlsPeer(uint16_t port, const std::string& certificate)
      // Generous: a connection that drains a refused body under TLS ends
      // only when the drain's own limit (seconds) has passed.
      : fd_(connectToLoopback(port)), tls_(fd_, certificate, std::chrono::seconds(30)) {
    handshaken_ = fd_ >= 0 && tls_.handshake();
  }
  ~TlsPeer() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool send(const std::string& bytes) override { return handshaken_ && tls_.send(bytes); }
  std::optional<test::RawResponse> readResponse() override {
    // The head a byte at a time, so that nothing of a next reply is taken.
    std::string head;
    while (head.size() < 65536 && !head.ends_with("\r\n\r\n")) {
      std::string byte = tls_.receive(1);
      if (byte.empty()) return std::nullopt;
      head += byte;
    }
    test::RawResponse response;
    size_t lineEnd = head.find("\r\n");
    if (head.size() < 12 || lineEnd == std::string::npos) return std::nullopt;
    response.status = std::stoi(head.substr(9, 3));
    for (size_t pos = lineEnd + 2; pos + 2 < head.size();) {
      size_t end = head.find("\r\n", pos);
      std::string line = head.substr(pos, end - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t value = line.find_first_not_of(' ', colon + 1);
        response.headers.add(line.substr(0, colon),
                             value == std::string::npos ? "" : line.substr(value));
      }
      pos = end + 2;
    }
    size_t length = std::stoul(response.headers.get("Content-Length").value_or("0"));
    response.body = tls_.receive(length);
    return response;
  }
  bool closes() override { return tls_.waitForEnd() != test::TlsClient::End::StillOpen; }

 private:
  int fd_;
  test::TlsClient tls_;
  bool handshaken_ = false;
};

std::string put(const std::string& uri, const std::vector<std::string>& fields,
                const std::string& body) {
  std::string text = "PUT " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& field : fields) text += field + "\r\n";
  return text + "\r\n" + body;
}

class RefusedUpload : public ::testing::TestWithParam<bool> {
 protected:
  RefusedUpload()
      : pair_(test::makeSelfSignedPair(certs_)),
        server_(connectionClassOf<DAVConnection>(), root_.path()) {
    if (secure()) {
      std::string error;
      auto identity = TlsIdentity::load(pair_.certificateFile, pair_.keyFile, &error);
      EXPECT_TRUE(identity) << error;
      server_.serveTLS(identity);
    }
  }
  bool secure() const { return GetParam(); }
  std::unique_ptr<Peer> connect() {
    if (secure()) return std::make_unique<TlsPeer>(server_.port(), pair_.certificateFile);
    return std::make_unique<PlainPeer>(server_.port());
  }

  test::TempDir certs_;
  test::TempDir root_;
  test::CertificatePair pair_;
  test::TestServer server_;
};

TEST_P(RefusedUpload, ASmallBodyIsReadPastAndTheConnectionServesTheNextRequest) {
  struct Case {
    std::string name;
    size_t size;
  };
  const std::vector<Case> cases = {
      {"10 KiB", 10 * 1024},
      {"64 KiB exactly", 64 * 1024},
      {"one byte", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = connect();
    std::string body(c.size, 'r');
    ASSERT_TRUE(
        peer->send(put("/refused.bin", {"Content-Length: " + std::to_string(c.size)}, body)));
    auto refused = peer->readResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_FALSE(refused->headers.has("Connection"));
    std::optional<std::string> nonce = test::challengeNonce(refused->headers);
    ASSERT_TRUE(nonce);

    // The same connection, now with credentials: the refused body was not
    // taken for this request, and this one is stored as sent.
    std::string sent = "stored over the same connection";
    ASSERT_TRUE(
        peer->send(put("/kept.bin",
                       {"Authorization: " + test::digestAuthorization("user", "secret", "PUT",
                                                                      "/kept.bin", *nonce, 1),
                        "Content-Length: " + std::to_string(sent.size())},
                       sent)));
    auto stored = peer->readResponse();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->status == 201 || stored->status == 204) << stored->status;
    EXPECT_EQ(root_.read("kept.bin"), sent);
    EXPECT_FALSE(root_.exists("refused.bin"));
    std::remove(root_.file("kept.bin").c_str());
  }
}

TEST_P(RefusedUpload, OtherBodiesStillEndTheConnection) {
  struct Case {
    std::string name;
    std::vector<std::string> fields;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"one byte over 64 KiB", {"Content-Length: 65537"}, std::string(65537, 'o')},
      {"1 MiB", {"Content-Length: 1048576"}, std::string(1 << 20, 'm')},
      {"chunked", {"Transfer-Encoding: chunked"}, test::chunked(std::string(10 * 1024, 'c'))},
      // The client holds its body back: whatever it sends next is no body.
      {"waits for 100 Continue", {"Content-Length: 10240", "Expect: 100-continue"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = connect();
    ASSERT_TRUE(peer->send(put("/refused.bin", c.fields, c.body)));
    auto refused = peer->readResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->headers.get("Connection"), "close");
    EXPECT_TRUE(peer->closes());
    EXPECT_FALSE(root_.exists("refused.bin"));
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, RefusedUpload, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// On a read-only share the 403 of a small upload keeps the connection too.
TEST(RefusedUploadReadOnly, ASmallBodyRefusedAsReadOnlyIsReadPast) {
  test::TempDir root;
  test::TestServer server(connectionClassOf<DAVConnection>(), root.path());
  server.server()->setReadOnly(true);
  root.write("a.txt", "alpha");
  test::AuthenticatedRawClient client(server.port());
  ASSERT_TRUE(client.ready());
  std::string body(10 * 1024, 'w');
  client.raw().send(client.head("PUT", "/w.bin", {"Content-Length: 10240"}) + body);
  auto refused = client.raw().readResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_FALSE(refused->headers.has("Connection"));
  client.raw().send(client.head("GET", "/a.txt"));
  auto next = client.raw().readResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "alpha");
  EXPECT_FALSE(root.exists("w.bin"));
}

}  // namespace
}  // namespace qv
