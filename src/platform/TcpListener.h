#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/SocketError.h"

namespace qv {

class SerialQueue;
using QueuePtr = std::shared_ptr<SerialQueue>;
class TcpListener;
class TcpSocket;

// Receives a listener's events on the listener's queue.
class TcpListenerDelegate {
 public:
  virtual ~TcpListenerDelegate() = default;
  // The queue that will serve the next connection: it is accepted straight
  // onto that queue's loop, where its events then complete.
  virtual QueuePtr queueForNextConnection(TcpListener& listener) = 0;
  // A connection accepted for `queue`: its socket has no delegate yet, and
  // its delegate queue is `queue`.
  virtual void listenerDidAccept(TcpListener& listener, std::shared_ptr<TcpSocket> socket) = 0;
};

// A listening TCP socket. At the descriptor limit it stops accepting until a
// connection closes (resumeAccepting) or a short while has passed, instead of
// failing the same pending connection again and again. Everything runs on
// the listener's queue.
class TcpListener : public std::enable_shared_from_this<TcpListener> {
 public:
  static std::shared_ptr<TcpListener> create(std::weak_ptr<TcpListenerDelegate> delegate,
                                             QueuePtr queue);
  ~TcpListener();

  // Listens on `interface` (absent: every interface; "localhost"/"loopback";
  // an address; an interface name) and `port` (0: any free port). On the
  // listener's queue.
  bool listen(const std::optional<std::string>& interface, uint16_t port, SocketError* error);
  // A listener that stopped accepting at the descriptor limit tries again now
  // (a connection has closed) instead of at its next retry. From any thread.
  void resumeAccepting();
  // Stops listening; from any thread.
  void close();
  void setDelegate(std::weak_ptr<TcpListenerDelegate> delegate);

  // On the listener's queue.
  uint16_t localPort() const;
  std::string localHost() const;
  bool isListening() const;

 private:
  struct State;
  TcpListener(std::weak_ptr<TcpListenerDelegate> delegate, QueuePtr queue);
  void startAccepting();
  void pauseAccepting(int error);

  std::unique_ptr<State> state_;
};

}  // namespace qv
