#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/HTTPMessage.h"
#include "platform/Data.h"
#include "platform/SerialQueue.h"
#include "platform/TcpSocket.h"
#include "websocket/WebSocketFrames.h"

namespace qv {

class WebSocket;

// Receives the events of an endpoint on its queue. Every operation is optional:
// the defaults do nothing.
class WebSocketDelegate {
 public:
  virtual ~WebSocketDelegate() = default;
  virtual void webSocketDidOpen(WebSocket& ws) {}
  // The message is absent when the frame's text was not valid UTF-8.
  virtual void webSocketDidReceiveMessage(WebSocket& ws,
                                          const std::optional<std::string>& message) {}
  virtual void webSocketDidClose(WebSocket& ws) {}
};

// The endpoint's own reads on the socket: the tag of the outstanding read is
// the state of frame reading.
enum WebSocketReadTag : long {
  WsReadKey3 = 100,
  WsReadFrame = 300,  // what the frame reader asked for
};

enum WebSocketWriteTag : long {
  WsWriteFrame = 0,
  WsWriteHandshake = 200,
  WsWriteHandshakeBody = 201,
};

// Takes over the socket of an upgraded HTTP connection, answers the opening
// handshake (RFC 6455, or the older version 75 and 76 drafts) and then
// exchanges text messages. Everything but sending runs on the endpoint's own
// serial queue. The endpoint sends no closing frame: any frame it does not
// accept ends it, and its end is announced with kWebSocketDidDie.
class WebSocket : public TcpSocketDelegate, public std::enable_shared_from_this<WebSocket> {
 public:
  static bool isWebSocketRequest(const HTTPMessage& request);
  static bool isVersion76Request(const HTTPMessage& request);
  static bool isRFC6455Request(const HTTPMessage& request);

  // initWithRequest:socket: — absent for an absent request. The endpoint is
  // the socket's delegate when this returns, so a connection handing the
  // socket over can tell that it has been taken.
  static std::shared_ptr<WebSocket> create(HTTPMessagePtr request,
                                           std::shared_ptr<TcpSocket> socket) {
    return create<WebSocket>(std::move(request), std::move(socket));
  }
  // The same for a derived endpoint whose constructor takes (request, socket).
  template <class T>
  static std::shared_ptr<T> create(HTTPMessagePtr request, std::shared_ptr<TcpSocket> socket) {
    if (!request) return nullptr;
    auto ws = std::make_shared<T>(std::move(request), std::move(socket));
    ws->attachToSocket();
    return ws;
  }

  // Use create(): a bare constructed endpoint is not the socket's delegate.
  WebSocket(HTTPMessagePtr request, std::shared_ptr<TcpSocket> socket);
  ~WebSocket() override;

  // Answers the handshake; only the first call has an effect.
  virtual void start();
  // Closes the socket; the endpoint then ends as after any disconnection.
  virtual void stop();

  // Sends one text message; callable from any thread.
  void sendMessage(std::string_view message);
  void sendData(const Data& payload);

  std::shared_ptr<WebSocketDelegate> delegate();
  void setDelegate(std::weak_ptr<WebSocketDelegate> delegate);
  const QueuePtr& websocketQueue() const { return websocketQueue_; }

  // --- Handshake steps
  std::string originResponseHeaderValue();
  std::string locationResponseHeaderValue();
  std::optional<std::string> secWebSocketKeyResponseHeaderValue();
  // The version 76 key number of a Sec-WebSocket-Key1/2 value: its digits read
  // as one number, divided by its count of spaces, as 4 bytes, most
  // significant first.
  static Data processKey(std::string_view key);

  // --- Socket events
  void socketDidReadDataWithTag(TcpSocket& sock, Data data, long tag) override;
  void socketDidDisconnectWithError(TcpSocket& sock,
                                    const std::optional<SocketError>& err) override;

 protected:
  // Steps that report events; a derived class calls the base when it
  // overrides them. All run on the endpoint's queue.
  virtual void didOpen();
  virtual void didReceiveMessage(const std::optional<std::string>& message);
  virtual void didClose();

  void sendResponseHeaders();
  void readRequestBody();
  void sendResponseBody(const Data& key3);

  const HTTPMessagePtr& request() const { return request_; }
  const std::shared_ptr<TcpSocket>& socket() const { return asyncSocket_; }

 private:
  void attachToSocket();
  void beginStart();
  void close();
  void readFrame();
  void onFrameBytes(const Data& data);
  std::string loopbackHostAndPort() const;

  QueuePtr websocketQueue_;
  HTTPMessagePtr request_;
  std::shared_ptr<TcpSocket> asyncSocket_;
  // The socket's queue before the hand-over: the first socket operation waits
  // until the task running there has finished with the socket.
  QueuePtr previousSocketQueue_;
  Data term_;
  bool isStarted_ = false;
  bool isVersion76_ = false;
  bool isRFC6455_ = false;
  std::mutex delegateLock_;
  std::weak_ptr<WebSocketDelegate> delegate_;
  WebSocketFrameReader frames_;
  bool closed_ = false;
};

using WebSocketPtr = std::shared_ptr<WebSocket>;

}  // namespace qv
