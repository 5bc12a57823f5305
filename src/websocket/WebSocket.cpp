#include "websocket/WebSocket.h"

#include <cstring>
#include <vector>

#include "platform/Assert.h"
#include "platform/NotificationCenter.h"
#include "support/HeaderFields.h"
#include "support/QvData.h"
#include "support/QvNumber.h"
#include "support/Text.h"
#include "support/Url.h"

namespace qv {
namespace {

constexpr double kNoTimeout = -1;
constexpr const char* kLoopbackHostName = "localhost";
constexpr const char* kRFC6455Guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

}  // namespace

// --- Request tests

bool WebSocket::isWebSocketRequest(const HTTPMessage& request) {
  auto upgrade = request.headerField("Upgrade");
  auto connection = request.headerField("Connection");
  if (!upgrade || !connection) return false;
  return equalsIgnoringCase(*upgrade, "WebSocket") && containsIgnoringCase(*connection, "Upgrade");
}

bool WebSocket::isVersion76Request(const HTTPMessage& request) {
  return request.allHeaderFields().has("Sec-WebSocket-Key1") &&
         request.allHeaderFields().has("Sec-WebSocket-Key2");
}

bool WebSocket::isRFC6455Request(const HTTPMessage& request) {
  return request.allHeaderFields().has("Sec-WebSocket-Key");
}

// --- Creation and lifetime

namespace {
// A queue of the endpoint's own on the loop where its socket's events
// complete: a socket's descriptor never changes loops.
QueuePtr queueBeside(const std::shared_ptr<TcpSocket>& socket) {
  if (!socket || !socket->delegateQueue()) return SerialQueue::create("WebSocket");
  return std::make_shared<SerialQueue>("WebSocket", socket->delegateQueue()->loop());
}
}  // namespace

WebSocket::WebSocket(HTTPMessagePtr request, std::shared_ptr<TcpSocket> socket)
    : websocketQueue_(queueBeside(socket)),
      request_(std::move(request)),
      asyncSocket_(std::move(socket)),
      term_(Data::copy("\xFF", 1)),
      isVersion76_(request_ && isVersion76Request(*request_)),
      isRFC6455_(request_ && isRFC6455Request(*request_)),
      frames_(isRFC6455_) {}

void WebSocket::attachToSocket() {
  if (!asyncSocket_) return;
  previousSocketQueue_ = asyncSocket_->delegateQueue();
  asyncSocket_->setDelegate(weak_from_this(), websocketQueue_);
}

WebSocket::~WebSocket() {
  if (!asyncSocket_) return;
  // The socket's state belongs to its queue: clear the delegate there, then
  // close. Nothing is reported to this endpoint any more; messages already
  // sent still go out before the connection closes.
  auto socket = asyncSocket_;
  auto queue = websocketQueue_;
  queue->dispatch([socket, queue] {
    socket->setDelegate({}, queue);
    socket->disconnectAfterWriting();
  });
}

std::shared_ptr<WebSocketDelegate> WebSocket::delegate() {
  // Under a lock rather than by waiting for the queue: any thread may ask,
  // and a pool thread must never wait for another queue.
  std::lock_guard lock(delegateLock_);
  return delegate_.lock();
}

void WebSocket::setDelegate(std::weak_ptr<WebSocketDelegate> delegate) {
  std::lock_guard lock(delegateLock_);
  delegate_ = std::move(delegate);
}

void WebSocket::start() {
  // A connection hands its socket over from inside its own read event. Until
  // that task has returned, the socket may still be finishing that read on
  // the connection's queue; start only once it has, so that the two queues
  // never work on the socket at the same time.
  auto self = shared_from_this();
  if (previousSocketQueue_ && previousSocketQueue_ != websocketQueue_) {
    previousSocketQueue_->async(
        [self] { self->websocketQueue_->async([self] { self->beginStart(); }); });
  } else {
    websocketQueue_->async([self] { self->beginStart(); });
  }
}

void WebSocket::beginStart() {
  if (isStarted_) return;
  isStarted_ = true;
  if (closed_ || !asyncSocket_) return;
  if (isVersion76_) {
    readRequestBody();
  } else {
    sendResponseHeaders();
    didOpen();
  }
}

void WebSocket::stop() {
  websocketQueue_->async([self = shared_from_this()] {
    if (self->asyncSocket_) self->asyncSocket_->disconnect();
  });
}

// --- Handshake

std::string WebSocket::loopbackHostAndPort() const {
  uint16_t port = asyncSocket_ ? asyncSocket_->localPort() : 0;
  return std::string(kLoopbackHostName) + ":" + std::to_string(port);
}

std::string WebSocket::originResponseHeaderValue() {
  if (auto origin = request_->headerField("Origin")) return *origin;
  return "http://" + loopbackHostAndPort();
}

std::string WebSocket::locationResponseHeaderValue() {
  std::string scheme = asyncSocket_ && asyncSocket_->isSecure() ? "wss" : "ws";
  std::string host = request_->headerField("Host").value_or(loopbackHostAndPort());
  std::string target = request_->url() ? request_->url()->text : std::string();
  return scheme + "://" + host + target;
}

std::optional<std::string> WebSocket::secWebSocketKeyResponseHeaderValue() {
  auto key = request_->headerField("Sec-WebSocket-Key");
  if (!key) return std::nullopt;
  return QvData::base64Encoded(QvData::sha1Digest(*key + kRFC6455Guid));
}

void WebSocket::sendResponseHeaders() {
  auto response = HTTPMessage::response(101, "Web Socket Protocol Handshake", "HTTP/1.1");
  response->setHeaderField("Upgrade", "WebSocket");
  response->setHeaderField("Connection", "Upgrade");
  response->setHeaderField(isVersion76_ ? "Sec-WebSocket-Origin" : "WebSocket-Origin",
                           originResponseHeaderValue());
  response->setHeaderField(isVersion76_ ? "Sec-WebSocket-Location" : "WebSocket-Location",
                           locationResponseHeaderValue());
  if (auto accept = secWebSocketKeyResponseHeaderValue())
    response->setHeaderField("Sec-WebSocket-Accept", *accept);
  asyncSocket_->writeData(response->messageData(), kNoTimeout, WsWriteHandshake);
}

void WebSocket::readRequestBody() {
  QV_ASSERT(isVersion76_, "WebSocket version 75 doesn't contain a request body");
  asyncSocket_->readDataToLength(8, kNoTimeout, WsReadKey3);
}

Data WebSocket::processKey(std::string_view key) {
  std::string digits;
  int64_t spaces = 0;
  for (char c : key) {
    if (c >= '0' && c <= '9') digits.push_back(c);
    if (c == ' ') ++spaces;
  }
  int64_t number = 0;
  QvNumber::parseStringIntoSInt64(std::string_view(digits), &number);
  auto value = static_cast<uint32_t>(spaces == 0 ? 0 : number / spaces);
  uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                      static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return Data::copy(bytes, sizeof bytes);
}

void WebSocket::sendResponseBody(const Data& key3) {
  QV_ASSERT(isVersion76_, "WebSocket version 75 doesn't contain a response body");
  QV_ASSERT(key3.size() == 8, "Invalid requestBody length");
  std::string challenge;
  challenge += processKey(request_->headerField("Sec-WebSocket-Key1").value_or("")).str();
  challenge += processKey(request_->headerField("Sec-WebSocket-Key2").value_or("")).str();
  challenge += key3.str();
  asyncSocket_->writeData(Data::fromString(QvData::md5Digest(challenge)), kNoTimeout,
                          WsWriteHandshakeBody);
}

// --- Events

void WebSocket::didOpen() {
  readFrame();
  if (auto d = delegate()) d->webSocketDidOpen(*this);
}

void WebSocket::didReceiveMessage(const std::optional<std::string>& message) {
  if (auto d = delegate()) d->webSocketDidReceiveMessage(*this, message);
}

void WebSocket::didClose() {
  if (auto d = delegate()) d->webSocketDidClose(*this);
  NotificationCenter::defaultCenter().post(kWebSocketDidDie, static_cast<const void*>(this));
}

void WebSocket::close() {
  // A closing frame and the disconnection it causes are one end, announced
  // once. The socket is closed here rather than only when the endpoint is
  // destroyed: someone other than the server may still hold the endpoint, and
  // the peer must not be left waiting on a connection nobody reads. Answers
  // to the frames before the closing one are still written first.
  if (closed_) return;
  closed_ = true;
  auto keepAlive = shared_from_this();
  didClose();
  if (asyncSocket_) asyncSocket_->disconnectAfterWriting();
}

// --- Sending

void WebSocket::sendData(const Data& payload) {
  if (!asyncSocket_) return;
  asyncSocket_->writeData(webSocketFrame(payload, isRFC6455_), kNoTimeout, WsWriteFrame);
}

void WebSocket::sendMessage(std::string_view message) {
  sendData(Data::fromString(message));
}

// --- Receiving

void WebSocket::socketDidReadDataWithTag(TcpSocket& sock, Data data, long tag) {
  if (closed_) return;
  switch (tag) {
    case WsReadKey3:
      sendResponseHeaders();
      sendResponseBody(data);
      didOpen();
      break;
    case WsReadFrame:
      onFrameBytes(data);
      break;
    default:
      break;
  }
}

void WebSocket::socketDidDisconnectWithError(TcpSocket& sock,
                                             const std::optional<SocketError>& err) {
  close();
}

void WebSocket::readFrame() {
  WebSocketFrameReader::Read read = frames_.next();
  if (read.toTerminator) {
    // Reaching the bound closes the socket, which ends the endpoint.
    asyncSocket_->readDataToData(term_, kNoTimeout, read.length, WsReadFrame);
  } else {
    asyncSocket_->readDataToLength(read.length, kNoTimeout, WsReadFrame);
  }
}

void WebSocket::onFrameBytes(const Data& data) {
  // An empty payload never comes as a read: the reader takes it with its header.
  WebSocketFrameReader::Step step = frames_.take(data.str());
  switch (step.outcome) {
    case WebSocketFrameReader::Outcome::End:
      close();
      return;
    case WebSocketFrameReader::Outcome::Message:
      didReceiveMessage(step.message);
      if (closed_) return;
      break;
    case WebSocketFrameReader::Outcome::More:
      break;
  }
  readFrame();
}

}  // namespace qv
