// The listener accepts each connection onto the queue its delegate names for
// it, and stops when closed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "TestSupport.h"
#include "platform/SerialQueue.h"
#include "platform/TcpListener.h"
#include "platform/TcpSocket.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Names the connection queues in turn and serves each accepted socket: a
// read whose answer tells on which queue it ran.
class Server : public TcpListenerDelegate,
               public TcpSocketDelegate,
               public std::enable_shared_from_this<Server> {
 public:
  explicit Server(std::vector<QueuePtr> queues) : queues_(std::move(queues)) {}
  // The modulo is fixed at 2, so the constructor must be given at least two queues; a test that
  // needs just one passes it twice.
  QueuePtr queueForNextConnection(TcpListener&) override { return queues_[next_++ % 2]; }
  void listenerDidAccept(TcpListener&, std::shared_ptr<TcpSocket> socket) override {
    std::lock_guard lock(mutex_);
    // The delegate is set before the read is asked for, so the read's completion has somewhere to
    // go. weak_from_this works only when a shared_ptr owns the server, hence make_shared in the
    // tests.
    socket->setDelegate(weak_from_this(), socket->delegateQueue());
    socket->readDataToLength(1, 5, 0);
    accepted_.push_back(socket);
    changed_.notify_all();
  }
  // Sends "y" or "n" back to the client, so the queue check reaches the test thread through the
  // socket itself.
  void socketDidReadDataWithTag(TcpSocket& socket, Data, long) override {
    bool onItsQueue = socket.delegateQueue()->isCurrent();
    socket.writeData(Data::literal(onItsQueue ? "y" : "n"), 5, 0);
  }
  // The predicate also covers connections accepted before the wait began. On timeout the list
  // comes back shorter than n, so callers check its size; it is a copy made under the lock.
  std::vector<std::shared_ptr<TcpSocket>> waitForAccepted(size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return accepted_.size() >= n; });
    return accepted_;
  }

 private:
  std::vector<QueuePtr> queues_;
  size_t next_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<TcpSocket>> accepted_;
};

// Two clients connect in turn and must land on the first and second queue in that order. Each then
// sends one byte and expects the server's answer from the right queue.
TEST(TcpListener, AcceptsEachConnectionOntoTheQueueNamedForIt) {
  auto listenerQueue = SerialQueue::create("listener");
  std::vector<QueuePtr> queues{SerialQueue::create("first", 0), SerialQueue::create("second", 1)};
  auto server = std::make_shared<Server>(queues);
  auto listener = TcpListener::create(server, listenerQueue);
  bool listening = false;
  uint16_t port = 0;
  SocketError error;
  // The listener is used on its own queue, and sync returns only when the block has run, so the
  // locals are set by then. Port 0 lets the system pick a free port, which localPort reports.
  listenerQueue->sync([&] {
    listening = listener->listen(std::string("127.0.0.1"), 0, &error);
    port = listener->localPort();
  });
  ASSERT_TRUE(listening) << error.text();
  ASSERT_NE(port, 0);
  SocketError again;
  // A second listen on a listener already listening fails and fills in its error.
  listenerQueue->sync([&] { EXPECT_FALSE(listener->listen(std::string("127.0.0.1"), 0, &again)); });
  EXPECT_EQ(again.code, 1);

  test::RawClient a(port);
  test::RawClient b(port);
  auto accepted = server->waitForAccepted(2);
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[0]->delegateQueue(), queues[0]);
  EXPECT_EQ(accepted[1]->delegateQueue(), queues[1]);
  EXPECT_EQ(accepted[0]->connectedHost(), "127.0.0.1");
  for (auto* client : {&a, &b}) {
    client->send("?");
    EXPECT_EQ(client->readUntilClose(300), "y");
  }

  listener->close();
  // Reading the state through the listener's queue places the check after work queued there
  // earlier.
  listenerQueue->sync([&] { EXPECT_FALSE(listener->isListening()); });
  EXPECT_THROW(test::RawClient late(port), std::runtime_error);
  for (auto& socket : accepted) socket->disconnect();
  // An empty block run with sync returns after the work queued before it, so earlier callbacks are
  // finished before the test's objects go.
  for (auto& queue : queues) queue->sync([] {});
}

TEST(TcpListener, RefusesAnUnknownInterface) {
  auto queue = SerialQueue::create("listener");
  auto server = std::make_shared<Server>(std::vector<QueuePtr>{queue, queue});
  auto listener = TcpListener::create(server, queue);
  SocketError error;
  // Starts as true so that the false checked below can only come from listen.
  bool listening = true;
  queue->sync([&] { listening = listener->listen(std::string("no-such-interface0"), 0, &error); });
  EXPECT_FALSE(listening);
  EXPECT_EQ(error.description, "Unknown interface.");
}

}  // namespace
}  // namespace qv
