#include "websocket/WebSocket.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "http/HeaderFields.h"
#include "platform/Assert.h"
#include "platform/NotificationCenter.h"
#include "support/QvData.h"
#include "support/QvNumber.h"
#include "support/Url.h"

namespace qv {
namespace {

constexpr double kNoTimeout = -1;
constexpr const char* kLoopbackHostName = "localhost";
constexpr const char* kRFC6455Guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The longest payload accepted, for frames of either kind.
constexpr size_t kMaxPayloadLength = 65535;
constexpr uint8_t kOpContinuation = 0;
constexpr uint8_t kOpText = 1;
constexpr uint8_t kOpBinary = 2;
constexpr uint8_t kOpClose = 8;
constexpr uint8_t kOpPing = 9;
constexpr uint8_t kOpPong = 10;

bool containsIgnoringCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i)
    if (equalsIgnoringCase(text.substr(i, word.size()), word)) return true;
  return false;
}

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
      term_(Data::copy("\xFF", 1)) {
  if (request_) {
    isVersion76_ = isVersion76Request(*request_);
    isRFC6455_ = isRFC6455Request(*request_);
  }
}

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
  if (websocketQueue_->isCurrent()) return delegate_.lock();
  std::shared_ptr<WebSocketDelegate> result;
  websocketQueue_->sync([&] { result = delegate_.lock(); });
  return result;
}

void WebSocket::setDelegate(std::weak_ptr<WebSocketDelegate> delegate) {
  websocketQueue_->async([self = shared_from_this(), delegate = std::move(delegate)]() mutable {
    self->delegate_ = std::move(delegate);
  });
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
  if (isRFC6455_) {
    readFrameHeader();
  } else {
    asyncSocket_->readDataToLength(1, kNoTimeout, WsReadLegacyFrameType);
  }
  if (auto d = delegate_.lock()) d->webSocketDidOpen(*this);
}

void WebSocket::didReceiveMessage(const std::optional<std::string>& message) {
  if (auto d = delegate_.lock()) d->webSocketDidReceiveMessage(*this, message);
}

void WebSocket::didClose() {
  if (auto d = delegate_.lock()) d->webSocketDidClose(*this);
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

Data WebSocket::frameForPayload(const Data& payload, bool rfc6455) {
  std::vector<uint8_t> frame;
  size_t length = payload.size();
  if (rfc6455) {
    frame.reserve(length + 10);
    frame.push_back(0x81);
    if (length <= 125) {
      frame.push_back(static_cast<uint8_t>(length));
    } else if (length <= 65535) {
      frame.push_back(0x7E);
      frame.push_back(static_cast<uint8_t>(length >> 8));
      frame.push_back(static_cast<uint8_t>(length));
    } else {
      frame.push_back(0x7F);
      for (int shift = 56; shift >= 0; shift -= 8)
        frame.push_back(static_cast<uint8_t>(static_cast<uint64_t>(length) >> shift));
    }
    frame.insert(frame.end(), payload.bytes(), payload.bytes() + length);
  } else {
    frame.reserve(length + 2);
    frame.push_back(0x00);
    frame.insert(frame.end(), payload.bytes(), payload.bytes() + length);
    frame.push_back(0xFF);
  }
  return Data::fromVector(std::move(frame));
}

void WebSocket::sendData(const Data& payload) {
  if (!asyncSocket_) return;
  asyncSocket_->writeData(frameForPayload(payload, isRFC6455_), kNoTimeout, WsWriteFrame);
}

void WebSocket::sendMessage(std::string_view message) {
  sendData(Data::fromString(message));
}

// --- Receiving

bool WebSocket::isValidWebSocketFrame(uint8_t firstByte) {
  if (firstByte & 0x70) return false;
  uint8_t opcode = firstByte & 0x0F;
  return opcode == kOpContinuation || opcode == kOpText || opcode == kOpBinary ||
         opcode == kOpClose || opcode == kOpPing || opcode == kOpPong;
}

void WebSocket::socketDidReadDataWithTag(TcpSocket& sock, Data data, long tag) {
  if (closed_) return;
  switch (tag) {
    case WsReadKey3:
      sendResponseHeaders();
      sendResponseBody(data);
      didOpen();
      break;
    case WsReadLegacyFrameType:
      onLegacyFrameType(data);
      break;
    case WsReadLegacyText:
      onLegacyText(data);
      break;
    case WsReadFrameHeader:
      onFrameHeader(data);
      break;
    case WsReadPayloadLength:
      onPayloadLength(data);
      break;
    case WsReadLength16:
      onLength16(data);
      break;
    case WsReadLength64:
      // Payloads beyond 65,535 bytes are not accepted.
      close();
      break;
    case WsReadMaskingKey:
      onMaskingKey(data);
      break;
    case WsReadPayload:
      onPayload(data);
      break;
    default:
      break;
  }
}

void WebSocket::socketDidDisconnectWithError(TcpSocket& sock,
                                             const std::optional<SocketError>& err) {
  close();
}

void WebSocket::onLegacyFrameType(const Data& data) {
  if (data.size() != 1 || data[0] > 0x7F) {
    close();
    return;
  }
  // Legacy text is bounded like the RFC 6455 payloads: a peer that never sends
  // the terminator must not make the socket buffer without end. Reaching the
  // bound closes the socket, which ends the endpoint.
  asyncSocket_->readDataToData(term_, kNoTimeout, kMaxPayloadLength + 1, WsReadLegacyText);
}

void WebSocket::onLegacyText(const Data& data) {
  std::string_view text = data.str();
  if (!text.empty()) text.remove_suffix(1);  // the terminator
  std::optional<std::string> message;
  if (isValidUtf8(text)) message = std::string(text);
  didReceiveMessage(message);
  if (closed_) return;
  asyncSocket_->readDataToLength(1, kNoTimeout, WsReadLegacyFrameType);
}

void WebSocket::readFrameHeader() {
  asyncSocket_->readDataToLength(1, kNoTimeout, WsReadFrameHeader);
}

void WebSocket::onFrameHeader(const Data& data) {
  if (data.size() != 1 || !isValidWebSocketFrame(data[0])) {
    close();
    return;
  }
  nextOpCode_ = data[0] & 0x0F;
  asyncSocket_->readDataToLength(1, kNoTimeout, WsReadPayloadLength);
}

void WebSocket::onPayloadLength(const Data& data) {
  if (data.size() != 1) {
    close();
    return;
  }
  nextFrameMasked_ = (data[0] & 0x80) != 0;
  maskingKey_.reset();
  uint8_t length = data[0] & 0x7F;
  if (length == 126) {
    asyncSocket_->readDataToLength(2, kNoTimeout, WsReadLength16);
  } else if (length == 127) {
    asyncSocket_->readDataToLength(8, kNoTimeout, WsReadLength64);
  } else {
    payloadLength_ = length;
    readMaskingKeyOrPayload();
  }
}

void WebSocket::onLength16(const Data& data) {
  if (data.size() != 2) {
    close();
    return;
  }
  payloadLength_ = static_cast<uint64_t>(data[0]) * 256 + data[1];
  readMaskingKeyOrPayload();
}

void WebSocket::readMaskingKeyOrPayload() {
  if (nextFrameMasked_) {
    asyncSocket_->readDataToLength(4, kNoTimeout, WsReadMaskingKey);
  } else {
    readPayload();
  }
}

void WebSocket::onMaskingKey(const Data& data) {
  if (data.size() != 4) {
    close();
    return;
  }
  maskingKey_ = Data::copy(data.bytes(), data.size());
  readPayload();
}

void WebSocket::readPayload() {
  // An empty payload is taken at once instead of as a read of no bytes, which
  // a socket need not answer: the read loop must go on after an empty message.
  if (payloadLength_ == 0) {
    onPayload(Data());
    return;
  }
  asyncSocket_->readDataToLength(static_cast<size_t>(payloadLength_), kNoTimeout, WsReadPayload);
}

void WebSocket::onPayload(const Data& data) {
  if (nextOpCode_ != kOpText) {
    // Continuation, binary, close, ping and pong frames all end the endpoint.
    close();
    return;
  }
  std::string text = data.string();
  if (nextFrameMasked_ && maskingKey_) {
    const uint8_t* key = maskingKey_->bytes();
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(text[i] ^ key[i % 4]);
  }
  std::optional<std::string> message;
  if (isValidUtf8(text)) message = std::move(text);
  didReceiveMessage(message);
  if (closed_) return;
  readFrameHeader();
}

}  // namespace qv
