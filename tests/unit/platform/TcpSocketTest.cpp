// The socket's queues over a loopback connection: reads framed and answered
// in order, failed reads, batched writes, files both ways, the ends of a
// conversation, and all of it again under TLS.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SocketPair.h"
#include "TestSupport.h"
#include "TlsClient.h"
#include "platform/SerialQueue.h"
#include "platform/TlsIdentity.h"
#include "platform/transport/TcpSocketImpl.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Records the socket's events; `onRead` answers reads on the socket's queue.
class Recorder : public TcpSocketDelegate {
 public:
  void socketDidReadDataWithTag(TcpSocket& sock, Data data, long tag) override {
    add("read " + std::to_string(tag) + ": " + data.string());
    if (onRead) onRead(sock, tag);
  }
  void socketDidReadIntoFileWithTag(TcpSocket&, uint64_t length, int fileError, long tag) override {
    add("file " + std::to_string(tag) + ": " + std::to_string(length) + " error " +
        std::to_string(fileError));
  }
  void socketDidWriteDataWithTag(TcpSocket&, long tag) override {
    add("wrote " + std::to_string(tag));
  }
  bool socketStaysOpenAfterReadFailureWithTag(TcpSocket&, ReadFailure failure, long tag) override {
    add(std::string(failure == ReadFailure::TimedOut ? "timed out " : "too long ") +
        std::to_string(tag));
    return false;
  }
  void socketDidDisconnectWithError(TcpSocket&, const std::optional<SocketError>& err) override {
    add("closed: " + (err ? err->description : std::string("none")));
  }

  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  // The events once `n` have come (bounded wait).
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
    return events_;
  }
  std::function<void(TcpSocket&, long)> onRead;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

class TcpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    asio::ip::tcp::socket server(queue->loop());
    server.assign(asio::ip::tcp::v4(), pair.takeServer());
    socket = TcpSocketImpl::adopt(std::move(server), queue);
    socket->setDelegate(recorder, queue);
  }
  void TearDown() override {
    socket->disconnect();
    queue->sync([] {});
  }

  test::LoopbackPair pair;
  QueuePtr queue = SerialQueue::create("TcpSocketTest");
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<TcpSocket> socket;
};

TEST_F(TcpSocketTest, ReadsAreFramedAndAnsweredInOrder) {
  EXPECT_EQ(socket->connectedHost(), "127.0.0.1");
  EXPECT_FALSE(socket->isSecure());
  socket->readDataToData(Data::literal("\r\n"), 5, 100, 1);
  socket->readDataToData(Data::literal("\r\n\r\n"), 5, 100, 2);
  socket->readDataToLength(5, 5, 3);
  // Pieces that split the terminators.
  pair.send("GET / HTTP/1.1\r");
  std::this_thread::sleep_for(20ms);
  pair.send("\nHost: a\r\n\r");
  std::this_thread::sleep_for(20ms);
  pair.send("\nhello, and more");
  auto events = recorder->waitFor(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "read 1: GET / HTTP/1.1\r\n");
  EXPECT_EQ(events[1], "read 2: Host: a\r\n\r\n");
  EXPECT_EQ(events[2], "read 3: hello");
  bool unread = false;
  queue->sync([&] { unread = socket->hasUnreadBytes(); });
  EXPECT_TRUE(unread);
}

TEST_F(TcpSocketTest, AReadPastItsMaximumLengthFailsAndCloses) {
  socket->readDataToData(Data::literal("\r\n"), 5, 8, 7);
  pair.send("0123456789\r\n");
  auto events = recorder->waitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "too long 7");
  EXPECT_EQ(events[1], "closed: Read operation reached set maximum length");
  EXPECT_EQ(pair.receive(1, 2s), "");  // the peer sees the close
}

TEST_F(TcpSocketTest, ASilentPeerTimesTheReadOut) {
  socket->readDataToData(Data::literal("\r\n"), 0.2, 100, 4);
  auto events = recorder->waitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "timed out 4");
  EXPECT_EQ(events[1], "closed: Read operation timed out");
}

TEST_F(TcpSocketTest, WritesLeaveInOrderAndTheSocketClosesAfterThem) {
  socket->writeData(Data::literal("HTTP/1.1 200 OK\r\n"), 5, 1);
  socket->writeData(Data::literal("\r\n"), 5, 2);
  socket->writeData(Data::fromString(std::string(3 << 20, 'b')), 5, 3);
  socket->disconnectAfterWriting();
  std::string received = pair.receive((3 << 20) + 100);
  EXPECT_EQ(received.size(), (3u << 20) + 19);
  EXPECT_EQ(received.substr(0, 19), "HTTP/1.1 200 OK\r\n\r\n");
  auto events = recorder->waitFor(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], "wrote 1");
  EXPECT_EQ(events[1], "wrote 2");
  EXPECT_EQ(events[2], "wrote 3");
  EXPECT_EQ(events[3], "closed: none");
}

TEST_F(TcpSocketTest, FilesGoBothWaysOnPlainTcp) {
  test::TempDir dir;
  std::string content(700000, 'f');
  dir.write("reply", content);
  auto file = FileHandle::open(dir.file("reply"), O_RDONLY);
  ASSERT_TRUE(file);
  socket->writeData(Data::literal("head\n"), 5, 1);
  socket->writeFile(file, 0, content.size(), 5, 2);
  EXPECT_EQ(pair.receive(5 + content.size()), "head\n" + content);

  long openBefore = FileHandle::openCount();
  auto body = FileHandle::open(dir.file("body"), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(body);
  socket->readDataToLength(4, 5, 3);
  socket->readDataToFile(body, 300000, 5, 4);
  socket->readDataToLength(4, 5, 5);
  // The owner lets go before any byte arrives: the socket holds the file
  // for its read, and closes it once the read has ended.
  body.reset();
  std::jthread sender([&] { pair.send("PUT " + std::string(300000, 'u') + "next"); });
  auto events = recorder->waitFor(5);
  EXPECT_EQ(FileHandle::openCount(), openBefore);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[2], "read 3: PUT ");
  EXPECT_EQ(events[3], "file 4: 300000 error 0");
  EXPECT_EQ(events[4], "read 5: next");
  EXPECT_TRUE(dir.read("body") == std::string(300000, 'u'));
}

TEST_F(TcpSocketTest, ADrainReadsUntilThePeerClosesAfterTheReply) {
  socket->writeData(Data::literal("413 too large\n"), 5, 1);
  socket->disconnectAfterDraining(5);
  EXPECT_EQ(pair.receive(14), "413 too large\n");
  // The peer goes on sending its body: it is read and discarded.
  pair.send(std::string(100000, 'x'));
  EXPECT_EQ(pair.receive(1, 300ms), "");  // sending has stopped; nothing more comes
  pair.closeClient();
  auto events = recorder->waitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], "closed: none");
}

class TlsSocketTest : public TcpSocketTest {
 protected:
  void SetUp() override {
    TcpSocketTest::SetUp();
    files = test::makeSelfSignedPair(dir);
    identity = TlsIdentity::load(files.certificateFile, files.keyFile, nullptr);
    ASSERT_TRUE(identity);
    socket->startTLS(identity, 5);
    client = std::make_unique<test::TlsClient>(pair.client(), files.certificateFile);
  }
  void TearDown() override {
    client.reset();
    TcpSocketTest::TearDown();
  }
  test::TempDir dir;
  test::CertificatePair files;
  TlsIdentityPtr identity;
  std::unique_ptr<test::TlsClient> client;
};

TEST_F(TlsSocketTest, ReadsAndWritesGoThroughTheSessionAndEndWithCloseNotify) {
  socket->readDataToData(Data::literal("\r\n"), 5, 100, 1);
  ASSERT_TRUE(client->handshake());
  ASSERT_TRUE(client->send("hello\r\nrest"));
  auto events = recorder->waitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "read 1: hello\r\n");
  // Asked only now: startTLS takes effect on the socket's queue, and the read
  // event shows that it has.
  EXPECT_TRUE(socket->isSecure());
  socket->writeData(Data::literal("reply"), 5, 2);
  socket->disconnectAfterWriting();
  EXPECT_EQ(client->receive(5), "reply");
  EXPECT_EQ(client->waitForEnd(), test::TlsClient::End::CloseNotify);
  events = recorder->waitFor(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], "closed: none");
}

// A body goes into its file through the session (no splice under TLS), and a
// file write, which would bypass the session, fails the connection.
TEST_F(TlsSocketTest, FilesGoThroughTheSessionOrNotAtAll) {
  auto body = FileHandle::open(dir.file("body"), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(body);
  socket->readDataToFile(body, 100000, 5, 1);
  ASSERT_TRUE(client->handshake());
  ASSERT_TRUE(client->send(std::string(100000, 's')));
  auto events = recorder->waitFor(1);
  body.reset();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "file 1: 100000 error 0");
  EXPECT_TRUE(dir.read("body") == std::string(100000, 's'));

  dir.write("reply", "never sent");
  socket->writeFile(FileHandle::open(dir.file("reply"), O_RDONLY), 0, 10, 5, 2);
  events = recorder->waitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], "closed: File write on a TLS socket");
}

TEST_F(TlsSocketTest, AFailedHandshakeCloses) {
  socket->readDataToLength(1, 5, 1);
  pair.send("GET / HTTP/1.1\r\n\r\n");  // not TLS
  auto events = recorder->waitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind("closed: TLS handshake failed", 0), 0u) << events[0];
}

}  // namespace
}  // namespace qv
