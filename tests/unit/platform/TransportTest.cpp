// The plain and TLS transports over a loopback connection, driven on an event
// loop of the test's own.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SocketPair.h"
#include "TestSupport.h"
#include "TlsClient.h"
#include "platform/TlsIdentity.h"
#include "platform/transport/PlainTransport.h"
#include "platform/transport/TlsTransport.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Records what the transport reports.
struct TransportRecorder : TransportEvents {
  void transportDidRead(const std::error_code& e, size_t n) override { record("read", e, n); }
  void transportDidWrite(const std::error_code& e, size_t n) override { record("write", e, n); }
  void transportHasBytes(const std::error_code& e, size_t n) override { record("bytes", e, n); }
  void transportIsReadable(const std::error_code& e) override { record("readable", e, 0); }
  void transportIsWritable(const std::error_code& e) override { record("writable", e, 0); }
  void transportDidHandshake(const std::error_code& e, bool began) override {
    record(began ? "handshake" : "silent close", e, 0);
  }
  void record(const char* what, const std::error_code& e, size_t n) {
    events.push_back(what);
    ec = e;
    count = n;
  }
  std::vector<std::string> events;
  std::error_code ec;
  size_t count = 0;
};

class TransportTest : public ::testing::Test {
 protected:
  TransportTest() : strand(asio::make_strand(io)), socket(io) {
    socket.assign(asio::ip::tcp::v4(), pair.takeServer());
    socket.non_blocking(true);
  }
  TransportCaller caller() { return {recorder, &strand}; }
  // Runs the loop until `n` events have been recorded (bounded).
  bool runUntil(size_t n) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (recorder->events.size() < n && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(20ms);
    }
    return recorder->events.size() >= n;
  }
  // The loop runs a while and records nothing more.
  bool staysQuiet(size_t n, std::chrono::milliseconds d = 200ms) {
    io.restart();
    io.run_for(d);
    return recorder->events.size() == n;
  }

  test::LoopbackPair pair;
  asio::io_context io;
  Strand strand;
  asio::ip::tcp::socket socket;
  std::shared_ptr<TransportRecorder> recorder = std::make_shared<TransportRecorder>();
};

TEST_F(TransportTest, PlainWaitsWithoutABufferThenReadsWhatArrived) {
  PlainTransport plain(socket);
  EXPECT_EQ(plain.plain(), &plain);
  plain.waitForBytes(caller());
  EXPECT_TRUE(staysQuiet(0));
  pair.send("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(runUntil(1));
  EXPECT_EQ(recorder->events[0], "bytes");
  EXPECT_EQ(recorder->count, 1u);  // a peek: the byte is still there
  char buffer[64];
  std::error_code ec;
  size_t n = plain.readAvailable(buffer, sizeof buffer, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(std::string(buffer, n), "GET / HTTP/1.1\r\n\r\n");
  plain.readAvailable(buffer, sizeof buffer, ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

TEST_F(TransportTest, PlainWritesWhatGoesAtOnceAndTheRestAsynchronously) {
  PlainTransport plain(socket);
  std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  std::string body = "hello";
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  std::error_code ec;
  EXPECT_EQ(plain.writeNow(buffers, false, ec), head.size() + body.size());
  EXPECT_FALSE(ec);
  EXPECT_EQ(pair.receive(head.size() + body.size()), head + body);

  // More than the socket takes at once: write() waits for room.
  std::string large(16 << 20, 'x');
  size_t now = plain.writeNow(std::array<asio::const_buffer, 1>{asio::buffer(large)}, false, ec);
  EXPECT_FALSE(ec);
  ASSERT_LT(now, large.size());
  plain.write({asio::buffer(large) + now}, caller());
  std::string received;
  std::jthread reader([&] { received = pair.receive(large.size()); });
  ASSERT_TRUE(runUntil(1));
  reader.join();
  EXPECT_EQ(recorder->events[0], "write");
  EXPECT_FALSE(recorder->ec);
  EXPECT_EQ(recorder->count, large.size() - now);
  EXPECT_EQ(received.size(), large.size());
}

TEST_F(TransportTest, PlainReportsTheEndOfTheStreamAndCloses) {
  PlainTransport plain(socket);
  auto owner = std::shared_ptr<uint8_t[]>(new uint8_t[64]);
  plain.readSome(asio::buffer(owner.get(), 64), owner, caller());
  pair.send("abc");
  ASSERT_TRUE(runUntil(1));
  EXPECT_EQ(recorder->count, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(owner.get()), 3), "abc");
  plain.readSome(asio::buffer(owner.get(), 64), owner, caller());
  pair.closeClient();
  ASSERT_TRUE(runUntil(2));
  EXPECT_EQ(recorder->ec, asio::error::eof);

  plain.close(Closing::Linger, caller());
  EXPECT_FALSE(socket.is_open());
}

class TlsTransportTest : public TransportTest {
 protected:
  void SetUp() override {
    pairFiles = test::makeSelfSignedPair(dir);
    identity = TlsIdentity::load(pairFiles.certificateFile, pairFiles.keyFile, nullptr);
    ASSERT_TRUE(identity);
  }
  // Runs the handshake with `client` on a thread of its own.
  bool handshake(TlsTransport& tls, test::TlsClient& client) {
    tls.start(caller());
    bool shook = false;
    std::jthread peer([&] { shook = client.handshake(); });
    bool done = runUntil(1);
    peer.join();
    return done && shook && recorder->events[0] == "handshake" && !recorder->ec;
  }
  test::TempDir dir;
  test::CertificatePair pairFiles;
  TlsIdentityPtr identity;
};

// No session while the client is silent; a client that leaves without a
// byte ends the wait as a close, not as a failed handshake.
TEST_F(TlsTransportTest, MakesNoSessionForASilentClient) {
  TlsTransport tls(socket, identity);
  EXPECT_EQ(tls.plain(), nullptr);
  tls.start(caller());
  EXPECT_TRUE(staysQuiet(0));
  EXPECT_FALSE(tls.hasSession());
  pair.closeClient();
  ASSERT_TRUE(runUntil(1));
  EXPECT_EQ(recorder->events[0], "silent close");
  EXPECT_FALSE(tls.hasSession());
}

TEST_F(TlsTransportTest, HandshakesReadsWritesAndClosesWithCloseNotify) {
  TlsTransport tls(socket, identity);
  tls.start(caller());
  bool shook = false;
  std::string request;
  test::TlsClient client(pair.client(), pairFiles.certificateFile);
  std::jthread peer([&] {
    shook = client.handshake();
    client.send("ping");
    request = client.receive(4);
  });
  ASSERT_TRUE(runUntil(1));
  EXPECT_EQ(recorder->events[0], "handshake");
  EXPECT_FALSE(recorder->ec) << recorder->ec.message();
  EXPECT_TRUE(tls.hasSession());

  auto owner = std::shared_ptr<uint8_t[]>(new uint8_t[64]);
  tls.readSome(asio::buffer(owner.get(), 64), owner, caller());
  ASSERT_TRUE(runUntil(2));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(owner.get()), recorder->count), "ping");

  // What the socket takes at once goes without a wait; the rest after one.
  std::string reply = "pong";
  std::error_code ec;
  EXPECT_EQ(
      tls.writeNow(std::array<asio::const_buffer, 1>{asio::buffer(reply.data(), 2)}, false, ec),
      2u);
  EXPECT_FALSE(ec);
  EXPECT_FALSE(tls.hasPendingOutput());
  tls.write({asio::buffer(reply.data() + 2, 2)}, caller());
  ASSERT_TRUE(runUntil(3));
  EXPECT_EQ(recorder->events[2], "write");
  peer.join();
  EXPECT_TRUE(shook);
  EXPECT_EQ(request, "pong");

  tls.close(Closing::Linger, caller());
  EXPECT_EQ(client.waitForEnd(), test::TlsClient::End::CloseNotify);
  // The session waits for the peer's close_notify, or its end, to close.
  EXPECT_TRUE(socket.is_open());
  pair.closeClient();
  auto end = std::chrono::steady_clock::now() + 10s;
  while (socket.is_open() && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_for(20ms);
  }
  EXPECT_FALSE(socket.is_open());
}

// An error or a time-out closes at once, without close_notify.
TEST_F(TlsTransportTest, ClosesAtOnceUnlessOrderly) {
  TlsTransport tls(socket, identity);
  test::TlsClient client(pair.client(), pairFiles.certificateFile);
  ASSERT_TRUE(handshake(tls, client));
  tls.close(Closing::Abort, caller());
  EXPECT_FALSE(socket.is_open());
  EXPECT_EQ(client.waitForEnd(), test::TlsClient::End::Truncated);
}

// A close after the last write says close_notify without waiting for the
// peer's: the client sees a complete session.
TEST_F(TlsTransportTest, ANotifyingCloseSaysCloseNotifyAndClosesAtOnce) {
  TlsTransport tls(socket, identity);
  test::TlsClient client(pair.client(), pairFiles.certificateFile);
  ASSERT_TRUE(handshake(tls, client));
  tls.close(Closing::Notify, caller());
  EXPECT_FALSE(socket.is_open());
  EXPECT_EQ(client.waitForEnd(), test::TlsClient::End::CloseNotify);
}

// A handshake the server cannot complete ends with the alert that says why,
// not with a bare close.
TEST_F(TlsTransportTest, AFailedHandshakeSendsItsAlert) {
  TlsTransport tls(socket, identity);
  tls.start(caller());
  std::string alert;
  std::jthread peer([&] {
    // A TLS 1.0-only ClientHello, which this server refuses.
    std::string body("\x03\x01", 2);
    body += std::string(32, '\0');  // random
    body +=
        std::string("\x00\x00\x02\x00\x2f\x01\x00", 7);  // no session, one suite, no compression
    std::string hello = std::string("\x01\x00\x00", 3) + static_cast<char>(body.size()) + body;
    std::string record =
        std::string("\x16\x03\x01\x00", 4) + static_cast<char>(hello.size()) + hello;
    ::send(pair.client(), record.data(), record.size(), 0);
    char reply[64];
    ssize_t n = ::recv(pair.client(), reply, sizeof reply, 0);
    if (n > 0) alert.assign(reply, static_cast<size_t>(n));
  });
  bool ended = runUntil(1);
  tls.close(Closing::Abort, caller());  // the client's read ends here at the latest
  peer.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(recorder->events[0], "handshake");
  EXPECT_TRUE(recorder->ec);
  ASSERT_GE(alert.size(), 7u) << "no alert before the close";
  EXPECT_EQ(alert[0], 0x15) << "an alert record";
  EXPECT_EQ(alert[5], 0x02) << "a fatal one";
}

// Bytes in a large pattern, so that a lost, repeated or reordered record shows.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 16411) & 0xff);
  return bytes;
}

// A large reply goes as many records per call: the first call takes what
// the socket and the session's buffer hold while the client reads nothing,
// the rest follows once it reads, every byte in order.
TEST_F(TlsTransportTest, ALargeReplyLeavesManyRecordsPerCallAndArrivesWhole) {
  TlsTransport tls(socket, identity);
  test::TlsClient client(pair.client(), pairFiles.certificateFile);
  ASSERT_TRUE(handshake(tls, client));
  const std::string head = "head\r\n";
  const std::string body = pattern(16 << 20);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  std::error_code ec;
  size_t atOnce = tls.writeNow(buffers, false, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_GT(atOnce, 4u * 16384) << "more than a few records in one call";
  ASSERT_LT(atOnce, head.size() + body.size()) << "the socket's buffer cannot hold it all";

  std::vector<asio::const_buffer> rest;
  size_t skip = atOnce;
  for (auto& b : buffers) {
    size_t s = std::min(skip, b.size());
    skip -= s;
    if (b.size() > s) rest.push_back(b + s);
  }
  std::string received;
  std::jthread peer([&] { received = client.receive(head.size() + body.size()); });
  tls.write(std::move(rest), caller());
  ASSERT_TRUE(runUntil(2));
  peer.join();
  EXPECT_EQ(recorder->events[1], "write");
  EXPECT_FALSE(recorder->ec) << recorder->ec.message();
  EXPECT_FALSE(tls.hasPendingOutput());
  ASSERT_EQ(received.size(), head.size() + body.size());
  EXPECT_TRUE(received == head + body);
}

// A large upload is read many records at a time, into a buffer as large as
// the caller offers.
TEST_F(TlsTransportTest, ALargeUploadIsReadManyRecordsPerCall) {
  TlsTransport tls(socket, identity);
  test::TlsClient client(pair.client(), pairFiles.certificateFile);
  ASSERT_TRUE(handshake(tls, client));
  const std::string body = pattern(8 << 20);
  std::jthread peer([&] { client.send(body); });
  constexpr size_t kRoom = 1 << 20;
  auto owner = std::shared_ptr<uint8_t[]>(new uint8_t[kRoom]);
  std::string received;
  size_t largest = 0;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (received.size() < body.size() && std::chrono::steady_clock::now() < end) {
    size_t before = recorder->events.size();
    tls.readSome(asio::buffer(owner.get(), kRoom), owner, caller());
    ASSERT_TRUE(runUntil(before + 1));
    ASSERT_EQ(recorder->events.back(), "read");
    ASSERT_FALSE(recorder->ec) << recorder->ec.message();
    received.append(reinterpret_cast<char*>(owner.get()), recorder->count);
    largest = std::max(largest, recorder->count);
  }
  peer.join();
  EXPECT_GT(largest, 4u * 16384) << "more than a few records in one read";
  ASSERT_EQ(received.size(), body.size());
  EXPECT_TRUE(received == body);
}

// Where the kernel offers TLS, it makes the records once the handshake is
// done, and what it sends is the same session's bytes.
TEST_F(TlsTransportTest, TheKernelMakesTheRecordsWhereItOffersTls) {
  if (!TlsSession::kernelTlsOffered())
    GTEST_SKIP() << "this kernel offers no TLS upper layer protocol (no \"tls\" in "
                    "/proc/sys/net/ipv4/tcp_available_ulp)";
  TlsTransport tls(socket, identity);
  test::TlsClient client(pair.client(), pairFiles.certificateFile);
  ASSERT_TRUE(handshake(tls, client));
  EXPECT_TRUE(tls.kernelSends());
  const std::string body = pattern(4 << 20);
  std::string received;
  std::jthread peer([&] { received = client.receive(body.size()); });
  tls.write({asio::buffer(body)}, caller());
  ASSERT_TRUE(runUntil(2));
  peer.join();
  EXPECT_FALSE(recorder->ec) << recorder->ec.message();
  EXPECT_TRUE(received == body);
}

// The kernel's path where the kernel refuses TLS: the session goes on over the
// socket's own BIO, and a write the socket cannot take is retried until a
// large reply has arrived whole.
TEST_F(TlsTransportTest, TheKernelsPathFallsBackToTheSocketWhereTheKernelRefuses) {
  if (TlsSession::kernelTlsOffered()) GTEST_SKIP() << "this kernel offers TLS";
  TlsSession::takeKernelPathForTests(true);
  TlsTransport tls(socket, identity);
  test::TlsClient client(pair.client(), pairFiles.certificateFile);
  bool shook = handshake(tls, client);
  TlsSession::takeKernelPathForTests(false);
  ASSERT_TRUE(shook);
  EXPECT_FALSE(tls.kernelSends());
  const std::string body = pattern(16 << 20);
  std::error_code ec;
  size_t atOnce = tls.writeNow(std::array<asio::const_buffer, 1>{asio::buffer(body)}, false, ec);
  EXPECT_FALSE(ec) << ec.message();
  ASSERT_LT(atOnce, body.size());
  std::string received;
  std::jthread peer([&] { received = client.receive(body.size()); });
  tls.write({asio::buffer(body) + atOnce}, caller());
  ASSERT_TRUE(runUntil(2));
  peer.join();
  EXPECT_FALSE(recorder->ec) << recorder->ec.message();
  EXPECT_TRUE(received == body);
}

TEST_F(TlsTransportTest, AClientThatVanishesEndsTheReadAsTheEndOfTheStream) {
  TlsTransport tls(socket, identity);
  test::TlsClient client(pair.client(), pairFiles.certificateFile);
  ASSERT_TRUE(handshake(tls, client));
  auto owner = std::shared_ptr<uint8_t[]>(new uint8_t[64]);
  tls.readSome(asio::buffer(owner.get(), 64), owner, caller());
  ::shutdown(pair.client(), SHUT_WR);  // the end of the stream, without close_notify
  ASSERT_TRUE(runUntil(2));
  EXPECT_EQ(recorder->events[1], "read");
  EXPECT_EQ(recorder->ec, asio::error::eof) << recorder->ec.message();
}

}  // namespace
}  // namespace qv
