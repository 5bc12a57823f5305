// The endpoint over a real loopback socket: a plain client socket plays the
// browser, byte by byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/TcpListener.h"
#include "platform/TcpSocket.h"
#include "websocket/WebSocket.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
// Bounds a single wait, not a whole test. It turns a missing event into a failed check instead of
// a hang.
constexpr int kWaitMs = 5000;

// Records what an endpoint reports, for the test thread to wait on.
class EndpointRecorder : public WebSocketDelegate {
 public:
  void webSocketDidOpen(WebSocket&) override {
    std::lock_guard lock(mutex_);
    ++opened_;
    cv_.notify_all();
  }
  void webSocketDidReceiveMessage(WebSocket&, const std::optional<std::string>& message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
    cv_.notify_all();
  }
  void webSocketDidClose(WebSocket&) override {
    std::lock_guard lock(mutex_);
    ++closed_;
    cv_.notify_all();
  }
  bool waitForOpen() {
    return waitFor([&] { return opened_ > 0; });
  }
  bool waitForClose() {
    return waitFor([&] { return closed_ > 0; });
  }
  bool waitForMessages(size_t n) {
    return waitFor([&] { return messages_.size() >= n; });
  }
  // Returns a copy made under the lock, so the test can compare it while the endpoint's thread
  // goes on appending.
  std::vector<std::optional<std::string>> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  int opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  int closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  // The predicate is tested before sleeping, so an event that came before the call still counts.
  // It runs with mutex_ held and must therefore read the members directly, not through the locking
  // getters.
  template <class P>
  bool waitFor(P predicate) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs), predicate);
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  int opened_ = 0;
  int closed_ = 0;
  std::vector<std::optional<std::string>> messages_;
};

// An endpoint that sends every message it receives straight back.
class EchoWebSocket : public WebSocket {
 public:
  EchoWebSocket(HTTPMessagePtr request, std::shared_ptr<TcpSocket> socket)
      : WebSocket(std::move(request), std::move(socket)) {}

 protected:
  // An absent message gets no echo but still goes to the base class, through which the recorder
  // learns of it.
  void didReceiveMessage(const std::optional<std::string>& message) override {
    if (message) sendMessage(*message);
    WebSocket::didReceiveMessage(message);
  }
};

// Collects the senders of "WebSocketDidDie".
class DeathWatch {
 public:
  DeathWatch() {
    // The observer captures this, so the destructor has to remove it before the members it writes
    // to are gone.
    token_ =
        NotificationCenter::defaultCenter().addObserver(kWebSocketDidDie, [this](const void* s) {
          std::lock_guard lock(mutex_);
          senders_.push_back(s);
        });
  }
  ~DeathWatch() { NotificationCenter::defaultCenter().removeObserver(token_); }
  size_t count(const void* sender) {
    std::lock_guard lock(mutex_);
    // Compares addresses without dereferencing them, so a sender may already be destroyed. An
    // address used again by a later object would be counted as the same sender.
    return static_cast<size_t>(std::count(senders_.begin(), senders_.end(), sender));
  }

 private:
  uint64_t token_;
  std::mutex mutex_;
  std::vector<const void*> senders_;
};

// Hands out the server side of each accepted loopback connection.
class Acceptor : public TcpListenerDelegate {
 public:
  explicit Acceptor(QueuePtr queue) : queue_(std::move(queue)) {}
  // Accepted sockets share the fixture's queue, which lets a test run code in step with their
  // events through queue_->sync.
  QueuePtr queueForNextConnection(TcpListener&) override { return queue_; }
  void listenerDidAccept(TcpListener&, std::shared_ptr<TcpSocket> socket) override {
    std::lock_guard lock(mutex_);
    accepted_ = std::move(socket);
    cv_.notify_all();
  }
  // Waits for a connection and gives up ownership of it. The move leaves accepted_ null, so the
  // next call waits for the next connection; a timeout returns null. There is one slot: a second
  // connection accepted before take replaces the first.
  std::shared_ptr<TcpSocket> take() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return accepted_ != nullptr; });
    return std::move(accepted_);
  }

 private:
  QueuePtr queue_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<TcpSocket> accepted_;
};

// The browser's side: a blocking socket with bounded waits.
class Peer : public test::RawClient {
 public:
  explicit Peer(uint16_t port) : RawClient(port) {}
  // One unmasked RFC 6455 frame from the endpoint: {first byte, payload}.
  std::optional<std::pair<uint8_t, std::string>> readFrame() {
    auto start = readExactly(2);
    if (!start) return std::nullopt;
    auto first = static_cast<uint8_t>((*start)[0]);
    auto second = static_cast<uint8_t>((*start)[1]);
    if (second & 0x80) return std::nullopt;  // the endpoint never masks
    uint64_t length = second & 0x7F;
    size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extra) {
      auto bytes = readExactly(extra);
      if (!bytes) return std::nullopt;
      length = 0;
      for (char c : *bytes) length = length * 256 + static_cast<uint8_t>(c);
    }
    auto payload = readExactly(static_cast<size_t>(length));
    if (!payload) return std::nullopt;
    return std::make_pair(first, *payload);
  }
  // True when the endpoint closes the connection, having sent nothing more.
  bool waitForEof() { return waitForClose(kWaitMs) && readUntilClose(0).empty(); }
};

// A client frame, masked as RFC 6455 requires of clients.
std::string clientFrame(uint8_t first, const std::string& payload, bool masked = true) {
  std::string frame(1, static_cast<char>(first));
  // The top bit of the second byte says whether a masking key follows, and the lower seven bits
  // hold the length or its marker.
  uint8_t maskBit = masked ? 0x80 : 0x00;
  // Picks the shortest form that fits: 125 is the one byte 125, 126 becomes 126, 0, 126, and 65536
  // is the first size to need eight length bytes.
  if (payload.size() <= 125) {
    frame.push_back(static_cast<char>(maskBit | payload.size()));
  } else if (payload.size() <= 65535) {
    frame.push_back(static_cast<char>(maskBit | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    frame.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(static_cast<char>((static_cast<uint64_t>(payload.size()) >> shift) & 0xFF));
  }
  const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) frame.append(reinterpret_cast<const char*>(key), 4);
  // Byte i is combined with key byte i % 4, so applying the same key again restores the payload.
  for (size_t i = 0; i < payload.size(); ++i)
    frame.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  return frame;
}

std::string textOfLength(size_t n) {
  std::string text(n, ' ');
  // Gives characters from 'A' to 'z', so the text is valid UTF-8 with one byte per character. As 7
  // and 58 have no common factor, the pattern repeats only after 58 bytes, and lost or shifted
  // bytes show up in a comparison.
  for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('A' + (i * 7) % 58);
  return text;
}

// The value of a field in a response head, or absent.
std::optional<std::string> field(const std::string& head, const std::string& name) {
  // The leading line break ties the match to the start of a line. Without it, "WebSocket-Origin"
  // would also be found inside "Sec-WebSocket-Origin". Names are matched with their exact case.
  std::string key = "\r\n" + name + ": ";
  size_t at = head.find(key);
  if (at == std::string::npos) return std::nullopt;
  at += key.size();
  return head.substr(at, head.find("\r\n", at) - at);
}

class WebSocketEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_ = SerialQueue::create("WebSocketEndpointTest");
    acceptor_ = std::make_shared<Acceptor>(queue_);
    listener_ = TcpListener::create(acceptor_, queue_);
    bool listening = false;
    queue_->sync([&] {
      SocketError error;
      // Port 0 lets the system choose a free port, so the number can only be asked for after
      // listen.
      listening = listener_->listen(std::string("127.0.0.1"), 0, &error);
      port_ = listener_->localPort();
    });
    ASSERT_TRUE(listening);
  }
  void TearDown() override {
    // A test may have dropped the endpoint itself or failed before making one.
    if (ws_) {
      ws_->stop();
      ws_.reset();
    }
    listener_->close();
  }

  // Connects a peer and makes an echo endpoint of the accepted socket for a
  // request with these fields. The handshake is not started.
  void connect(const std::map<std::string, std::string>& fields,
               const std::string& target = "/chat") {
    peer_ = std::make_unique<Peer>(port_);
    auto socket = acceptor_->take();
    ASSERT_TRUE(socket);
    auto request = HTTPMessage::request("GET", target, "HTTP/1.1");
    for (const auto& [name, value] : fields) request->setHeaderField(name, value);
    queue_->sync([&] { ws_ = WebSocket::create<EchoWebSocket>(request, socket); });
    ASSERT_TRUE(ws_);
    EXPECT_EQ(socket->delegate().get(), static_cast<TcpSocketDelegate*>(ws_.get()));
    ws_->setDelegate(recorder_);
  }

  // An RFC 6455 endpoint past its handshake.
  void openRfc6455() {
    connect({{"Upgrade", "websocket"},
             {"Connection", "Upgrade"},
             {"Host", "example.com"},
             {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    // A fatal assertion inside connect returns from connect alone. Without this check a failed
    // connection would go on to use a null ws_.
    if (HasFatalFailure()) return;
    ws_->start();
    // Takes the head off the stream, so that the next read begins with the first frame.
    auto head = peer_->readHead();
    ASSERT_TRUE(head);
    ASSERT_TRUE(recorder_->waitForOpen());
  }

  // Runs everything the endpoint's queue holds now, and what that posts.
  void settle() {
    // The queue is serial: the first call returns after the blocks already waiting, the second
    // after those that they posted. Work posted still deeper would need another round.
    ws_->websocketQueue()->sync([] {});
    ws_->websocketQueue()->sync([] {});
  }

  QueuePtr queue_;
  std::shared_ptr<Acceptor> acceptor_;
  std::shared_ptr<TcpListener> listener_;
  uint16_t port_ = 0;
  std::unique_ptr<Peer> peer_;
  std::shared_ptr<EndpointRecorder> recorder_ = std::make_shared<EndpointRecorder>();
  std::shared_ptr<EchoWebSocket> ws_;
  DeathWatch deaths_;
};

TEST_F(WebSocketEndpoint, CreateNeedsARequest) {
  // Connects by hand, because the fixture's connect supplies a request. The socket gets a delegate
  // first, to show that a refused create leaves it in place.
  peer_ = std::make_unique<Peer>(port_);
  auto socket = acceptor_->take();
  ASSERT_TRUE(socket);
  auto owner = std::make_shared<TcpSocketDelegate>();
  queue_->sync([&] { socket->setDelegate(owner, queue_); });
  EXPECT_EQ(WebSocket::create(nullptr, socket), nullptr);
  EXPECT_EQ(socket->delegate(), owner);  // still its owner's
}

TEST_F(WebSocketEndpoint, Rfc6455HandshakeHead) {
  ASSERT_NO_FATAL_FAILURE(connect({{"Upgrade", "websocket"},
                                   {"Connection", "keep-alive, Upgrade"},
                                   {"Host", "example.com:8080"},
                                   {"Origin", "http://origin.test"},
                                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
                                  "/chat?room=1"));
  ws_->start();
  ws_->start();  // only the first start answers
  auto head = peer_->readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->substr(0, head->find("\r\n")), "HTTP/1.1 101 Web Socket Protocol Handshake");
  EXPECT_EQ(field(*head, "Upgrade"), "WebSocket");
  EXPECT_EQ(field(*head, "Connection"), "Upgrade");
  EXPECT_EQ(field(*head, "WebSocket-Origin"), "http://origin.test");
  EXPECT_EQ(field(*head, "WebSocket-Location"), "ws://example.com:8080/chat?room=1");
  // The answer RFC 6455 gives for this sample key.
  EXPECT_EQ(field(*head, "Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The "Sec-" form of the origin field belongs to the version 76 handshake tested below.
  EXPECT_EQ(field(*head, "Sec-WebSocket-Origin"), std::nullopt);
  ASSERT_TRUE(recorder_->waitForOpen());
  // A second handshake would show up ahead of the echo.
  peer_->send(clientFrame(0x81, "x"));
  auto echo = peer_->readFrame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->second, "x");
  EXPECT_EQ(recorder_->opened(), 1);
}

TEST_F(WebSocketEndpoint, FallbacksWithoutOriginAndHost) {
  ASSERT_NO_FATAL_FAILURE(connect({{"Upgrade", "websocket"},
                                   {"Connection", "Upgrade"},
                                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}));
  ws_->start();
  auto head = peer_->readHead();
  ASSERT_TRUE(head);
  // Without a Host field the endpoint names itself by localhost and its local port, and without an
  // Origin field the origin is built from the same pair.
  std::string hostAndPort = "localhost:" + std::to_string(port_);
  EXPECT_EQ(field(*head, "WebSocket-Origin"), "http://" + hostAndPort);
  EXPECT_EQ(field(*head, "WebSocket-Location"), "ws://" + hostAndPort + "/chat");
}

TEST_F(WebSocketEndpoint, EchoesMaskedTextOfEveryLengthClass) {
  ASSERT_NO_FATAL_FAILURE(openRfc6455());
  // The edges of the length forms: 125 is the last to fit in the second byte, 126 the first to
  // need two more, and 65535 the last that two can hold. Larger incoming frames are refused, as a
  // later test shows.
  const std::vector<size_t> lengths = {0, 1, 125, 126, 65535};
  for (size_t n : lengths) {
    std::string text = textOfLength(n);
    peer_->send(clientFrame(0x81, text));
    auto echo = peer_->readFrame();
    ASSERT_TRUE(echo) << n;
    EXPECT_EQ(echo->first, 0x81) << n;
    EXPECT_EQ(echo->second, text) << n;
  }
  auto messages = recorder_->messages();
  ASSERT_EQ(messages.size(), lengths.size());
  for (size_t i = 0; i < lengths.size(); ++i) EXPECT_EQ(messages[i], textOfLength(lengths[i]));
}

TEST_F(WebSocketEndpoint, FramesArrivingTogetherAreReadInOrder) {
  ASSERT_NO_FATAL_FAILURE(openRfc6455());
  // An empty unmasked frame between two masked ones: the read loop goes on.
  peer_->send(clientFrame(0x81, "one") + clientFrame(0x81, "", false) + clientFrame(0x81, "three"));
  for (std::string expected : {"one", "", "three"}) {
    auto echo = peer_->readFrame();
    ASSERT_TRUE(echo) << expected;
    EXPECT_EQ(echo->second, expected);
  }
  ASSERT_TRUE(recorder_->waitForMessages(3));
  // The unmasked frame is taken as readily as the masked ones, and its empty payload arrives as an
  // empty message, not an absent one.
  EXPECT_EQ(recorder_->messages(), (std::vector<std::optional<std::string>>{"one", "", "three"}));
}

TEST_F(WebSocketEndpoint, TextThatIsNotUtf8IsAnAbsentMessage) {
  ASSERT_NO_FATAL_FAILURE(openRfc6455());
  // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte. The connection survives
  // this, so the second message is still answered.
  peer_->send(clientFrame(0x81, "\xC3\x28") + clientFrame(0x81, "ok"));
  auto echo = peer_->readFrame();  // the invalid text is not echoed
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->second, "ok");
  EXPECT_EQ(recorder_->messages(), (std::vector<std::optional<std::string>>{std::nullopt, "ok"}));
}

TEST_F(WebSocketEndpoint, SendsFromAnyThreadWithLongLengths) {
  ASSERT_NO_FATAL_FAILURE(openRfc6455());
  // More than 65535 bytes forces the endpoint to write the eight-byte length, a form it sends but
  // does not accept.
  std::string big = textOfLength(70000);
  ws_->sendMessage(big);  // from the test thread
  auto frame = peer_->readFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, 0x81);
  EXPECT_EQ(frame->second, big);
}

TEST_F(WebSocketEndpoint, UnacceptedFramesEndTheEndpoint) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::string length64 = std::string("\x81\xFF", 2) + std::string("\0\0\0\0\0\x01\0\0", 8);
  const std::vector<Case> cases = {
      {"ping", clientFrame(0x89, "x")},
      {"empty ping", clientFrame(0x89, "")},
      {"pong", clientFrame(0x8A, "x")},
      {"binary", clientFrame(0x82, "x")},
      {"close", clientFrame(0x88, "")},
      {"continuation", clientFrame(0x80, "x")},
      // Refused on the first byte: nothing after it is needed.
      {"reserved bit", std::string(1, '\xC1')},
      {"opcode 3", std::string(1, '\x83')},
      {"64-bit length", length64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_ = std::make_shared<EndpointRecorder>();
    DeathWatch deaths;  // per case: a later endpoint may reuse an address
    ASSERT_NO_FATAL_FAILURE(openRfc6455());
    peer_->send(c.bytes);
    EXPECT_TRUE(peer_->waitForEof());
    EXPECT_TRUE(recorder_->waitForClose());
    settle();  // let the disconnection event run
    EXPECT_EQ(recorder_->closed(), 1);
    EXPECT_TRUE(recorder_->messages().empty());
    EXPECT_EQ(deaths.count(ws_.get()), 1u);
    ws_.reset();
  }
}

TEST_F(WebSocketEndpoint, MessagesBeforeAClosingFrameAreAnswered) {
  ASSERT_NO_FATAL_FAILURE(openRfc6455());
  // The empty ping ends the connection, but the echoes asked for before it must still be delivered
  // ahead of the close.
  peer_->send(clientFrame(0x81, "first") + clientFrame(0x81, "second") + clientFrame(0x89, ""));
  for (std::string expected : {"first", "second"}) {
    auto echo = peer_->readFrame();
    ASSERT_TRUE(echo) << expected;
    EXPECT_EQ(echo->second, expected);
  }
  EXPECT_TRUE(peer_->waitForEof());
}

TEST_F(WebSocketEndpoint, StopClosesAndAnnouncesTheEndOnce) {
  ASSERT_NO_FATAL_FAILURE(openRfc6455());
  ws_->stop();
  EXPECT_TRUE(peer_->waitForEof());
  ASSERT_TRUE(recorder_->waitForClose());
  settle();
  EXPECT_EQ(recorder_->closed(), 1);
  EXPECT_EQ(deaths_.count(ws_.get()), 1u);
}

TEST_F(WebSocketEndpoint, PeerClosingEndsTheEndpoint) {
  ASSERT_NO_FATAL_FAILURE(openRfc6455());
  // Destroying the peer closes its descriptor, which the endpoint sees as the end of the
  // connection.
  peer_.reset();
  ASSERT_TRUE(recorder_->waitForClose());
  settle();  // the announcement follows the delegate's event
  EXPECT_EQ(deaths_.count(ws_.get()), 1u);
}

TEST_F(WebSocketEndpoint, DroppingTheEndpointClosesTheSocket) {
  ASSERT_NO_FATAL_FAILURE(openRfc6455());
  // Nothing calls stop here: giving up the test's reference must be enough to close the
  // connection, so no lasting owner may keep the endpoint alive.
  ws_.reset();
  EXPECT_TRUE(peer_->waitForEof());
}

TEST_F(WebSocketEndpoint, Version76HandshakeAndLegacyFrames) {
  // The example handshake of the version 76 draft.
  ASSERT_NO_FATAL_FAILURE(connect({{"Upgrade", "WebSocket"},
                                   {"Connection", "Upgrade"},
                                   {"Host", "example.com"},
                                   {"Origin", "http://example.com"},
                                   {"Sec-WebSocket-Key1", "4 @1  46546xW%0l 1 5"},
                                   {"Sec-WebSocket-Key2", "12998 5 Y3 1  .P00"}},
                                  "/demo"));
  peer_->send("^n:ds[4U");
  ws_->start();
  auto head = peer_->readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->substr(0, head->find("\r\n")), "HTTP/1.1 101 Web Socket Protocol Handshake");
  EXPECT_EQ(field(*head, "Sec-WebSocket-Origin"), "http://example.com");
  EXPECT_EQ(field(*head, "Sec-WebSocket-Location"), "ws://example.com/demo");
  EXPECT_EQ(field(*head, "WebSocket-Origin"), std::nullopt);
  EXPECT_EQ(field(*head, "Sec-WebSocket-Accept"), std::nullopt);
  EXPECT_EQ(peer_->readExactly(16), "8jKS'y:G*Co,Wxa-");
  ASSERT_TRUE(recorder_->waitForOpen());

  peer_->send(std::string("\0hello\xFF\0\xFF", 9));
  EXPECT_EQ(peer_->readExactly(7), std::string("\0hello\xFF", 7));
  EXPECT_EQ(peer_->readExactly(2), std::string("\0\xFF", 2));
  EXPECT_EQ(recorder_->messages(), (std::vector<std::optional<std::string>>{"hello", ""}));

  peer_->send("\x80");  // a frame type above 0x7F closes
  EXPECT_TRUE(peer_->waitForEof());
  EXPECT_TRUE(recorder_->waitForClose());
}

TEST_F(WebSocketEndpoint, Version76KeyMayArriveInPieces) {
  ASSERT_NO_FATAL_FAILURE(connect({{"Upgrade", "WebSocket"},
                                   {"Connection", "Upgrade"},
                                   {"Host", "example.com"},
                                   {"Sec-WebSocket-Key1", "4 @1  46546xW%0l 1 5"},
                                   {"Sec-WebSocket-Key2", "12998 5 Y3 1  .P00"}},
                                  "/demo"));
  ws_->start();
  peer_->send("^n:d");
  peer_->send("s[4U");
  ASSERT_TRUE(peer_->readHead());
  EXPECT_EQ(peer_->readExactly(16), "8jKS'y:G*Co,Wxa-");
  EXPECT_TRUE(recorder_->waitForOpen());
}

TEST_F(WebSocketEndpoint, Version75HandshakeHasNoBody) {
  ASSERT_NO_FATAL_FAILURE(
      connect({{"Upgrade", "WebSocket"}, {"Connection", "Upgrade"}, {"Host", "example.com"}}));
  ws_->start();
  auto head = peer_->readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(field(*head, "WebSocket-Location"), "ws://example.com/chat");
  EXPECT_EQ(field(*head, "Sec-WebSocket-Location"), std::nullopt);
  ASSERT_TRUE(recorder_->waitForOpen());
  // The first bytes after the head are the echo, not a handshake answer.
  peer_->send(std::string("\0a\xFF", 3));
  EXPECT_EQ(peer_->readExactly(3), std::string("\0a\xFF", 3));
}

TEST_F(WebSocketEndpoint, LegacyTextWithoutTerminatorIsBounded) {
  ASSERT_NO_FATAL_FAILURE(
      connect({{"Upgrade", "WebSocket"}, {"Connection", "Upgrade"}, {"Host", "example.com"}}));
  ws_->start();
  ASSERT_TRUE(peer_->readHead());
  ASSERT_TRUE(recorder_->waitForOpen());
  // The text opens but its 0xFF never comes. The endpoint must give up within these 70000 bytes
  // instead of buffering on, and must not report the partial text as a message.
  peer_->send(std::string(1, '\0') + std::string(70000, 'a'));
  EXPECT_TRUE(peer_->waitForEof());
  EXPECT_TRUE(recorder_->waitForClose());
  EXPECT_TRUE(recorder_->messages().empty());
}

}  // namespace
}  // namespace qv
