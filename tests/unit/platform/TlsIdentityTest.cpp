// Loading the TLS identity: what is refused, with which reason, and a
// handshake that never comes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "TestSupport.h"
#include "platform/SerialQueue.h"
#include "platform/TcpListener.h"
#include "platform/TcpSocket.h"
#include "platform/TlsIdentity.h"

namespace qv {
namespace {

std::string concatenated(const test::TempDir& dir, const std::string& a, const std::string& b) {
  std::string path = dir.file("chain.pem");
  dir.write("chain.pem", "");
  std::system(("cat '" + a + "' '" + b + "' > '" + path + "'").c_str());
  return path;
}

TEST(TlsIdentity, LoadsAMatchingPairAndACertificateChain) {
  test::TempDir dir;
  auto leaf = test::makeSelfSignedPair(dir, "leaf");
  auto other = test::makeSelfSignedPair(dir, "other");
  std::string error;
  EXPECT_TRUE(TlsIdentity::load(leaf.certificateFile, leaf.keyFile, &error)) << error;
  // A chain file: the server's certificate first, then further certificates.
  std::string chain = concatenated(dir, leaf.certificateFile, other.certificateFile);
  EXPECT_TRUE(TlsIdentity::load(chain, leaf.keyFile, &error)) << error;
}

TEST(TlsIdentity, RefusesUnusableFilesWithAReason) {
  test::TempDir dir;
  auto pair = test::makeSelfSignedPair(dir, "a");
  auto other = test::makeSelfSignedPair(dir, "b");
  dir.write("garbage.pem",
            "-----BEGIN PRIVATE KEY-----\nnot base64 at all\n-----END PRIVATE KEY-----\n");
  dir.write("empty.pem", "");
  std::system(("openssl pkey -in '" + pair.keyFile + "' -aes256 -passout pass:x -out '" +
               dir.file("encrypted.pem") + "' 2>/dev/null")
                  .c_str());
  dir.write("unreadable.pem", "x");
  ::chmod(dir.file("unreadable.pem").c_str(), 0);
  bool root = ::geteuid() == 0;  // root reads a file of mode 0 all the same

  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    const char* reason;
  };
  std::vector<Case> cases = {
      {"missing certificate", dir.file("none.pem"), pair.keyFile, "No such file"},
      {"missing key", pair.certificateFile, dir.file("none.pem"), "No such file"},
      {"key as certificate", pair.keyFile, pair.keyFile, "no usable PEM certificate"},
      {"empty certificate", dir.file("empty.pem"), pair.keyFile, "no usable PEM certificate"},
      {"garbage key", pair.certificateFile, dir.file("garbage.pem"), "no usable PEM private key"},
      {"certificate as key", pair.certificateFile, pair.certificateFile,
       "no usable PEM private key"},
      {"encrypted key", pair.certificateFile, dir.file("encrypted.pem"),
       "no usable PEM private key"},
      {"mismatched pair", pair.certificateFile, other.keyFile, "does not belong"},
  };
  if (!root)
    cases.push_back(
        {"unreadable key", pair.certificateFile, dir.file("unreadable.pem"), "Permission denied"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(TlsIdentity::load(c.cert, c.key, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// Accepts one connection, starts TLS on it and waits for its end.
class Listener : public TcpListenerDelegate,
                 public TcpSocketDelegate,
                 public std::enable_shared_from_this<Listener> {
 public:
  QueuePtr queueForNextConnection(TcpListener&) override { return queue; }
  void listenerDidAccept(TcpListener&, std::shared_ptr<TcpSocket> socket) override {
    accepted = socket;
    socket->setDelegate(weak_from_this(), queue);
    socket->startTLS(identity, 0.3);
    socket->readDataToLength(1, -1, 0);
  }
  void socketDidDisconnectWithError(TcpSocket& sock,
                                    const std::optional<SocketError>& err) override {
    if (&sock != accepted.get()) return;
    std::lock_guard lock(mutex);
    error = err ? err->description : "none";
    done.notify_all();
  }
  TlsIdentityPtr identity;
  QueuePtr queue;
  std::shared_ptr<TcpSocket> accepted;
  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::string> error;
};

TEST(TlsSocket, AHandshakeThatNeverComesTimesOut) {
  test::TempDir dir;
  auto pair = test::makeSelfSignedPair(dir);
  auto listener = std::make_shared<Listener>();
  listener->identity = TlsIdentity::load(pair.certificateFile, pair.keyFile, nullptr);
  ASSERT_TRUE(listener->identity);
  auto queue = SerialQueue::create("test");
  listener->queue = queue;
  auto socket = TcpListener::create(listener, queue);
  SocketError startError;
  bool listening = false;
  queue->sync([&] { listening = socket->listen("127.0.0.1", 0, &startError); });
  ASSERT_TRUE(listening) << startError.text();
  uint16_t port = 0;
  queue->sync([&] { port = socket->localPort(); });

  test::RawClient silent(port);
  std::unique_lock lock(listener->mutex);
  EXPECT_TRUE(listener->done.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return listener->error.has_value(); }));
  EXPECT_EQ(listener->error.value_or(""), "TLS handshake timed out");
  lock.unlock();
  EXPECT_TRUE(silent.waitForClose(2000));
  socket->close();
  queue->sync([] {});
}

}  // namespace
}  // namespace qv
