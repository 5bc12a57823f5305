// HTTPConnection: creation, start, stop and the end of a connection.
#include "http/HTTPConnection.h"

#include <atomic>

#include "http/HTTPConnectionLimits.h"
#include "http/HTTPServer.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"

namespace qv {
namespace {
// Carries a connection from taking over its socket to its teardown. Starting and stopping are only
// posted to the connection's queue, where reading begins at most once. Stopping merely disconnects
// the socket; the teardown itself runs from the disconnect callback, or when a WebSocket takes
// over the socket. The counter is atomic because connections on different queues share it.
std::atomic<long> gLiveConnections{0};
}  // namespace

HTTPConnection::HTTPConnection(std::shared_ptr<TcpSocket> socket, HTTPConfigPtr config)
    : asyncSocket_(std::move(socket)), config_(std::move(config)) {
  connectionQueue_ =
      config_ && config_->queue() ? config_->queue() : SerialQueue::create("HTTPConnection");
  request_ = HTTPMessage::emptyRequest();
  ++gLiveConnections;
}

// Kept out of the constructor because weak_from_this() yields an empty pointer until a shared_ptr
// owns the object.
void HTTPConnection::attachToSocket() {
  if (!asyncSocket_) return;
  clientAddress_ = asyncSocket_->connectedHost();
  asyncSocket_->setDelegate(weak_from_this(), connectionQueue_);
}

HTTPConnection::~HTTPConnection() {
  if (asyncSocket_) {
    // The delegate is cleared before disconnecting, so the socket has no half-destroyed object to
    // call back.
    asyncSocket_->setDelegate({}, connectionQueue_);
    asyncSocket_->disconnect();
  }
  // Still set only if die() never ran, since die() resets it; the response thus hears of the close
  // once.
  if (httpResponse_) httpResponse_->connectionDidClose();
  --gLiveConnections;
}

long HTTPConnection::liveCount() {
  return gLiveConnections.load();
}

bool HTTPConnection::supportsMethodAtPath(const std::string& method,
                                          const std::optional<std::string>&) {
  return method == "GET" || method == "HEAD";
}

bool HTTPConnection::expectsRequestBodyFromMethodAtPath(const std::string& method,
                                                        const std::optional<std::string>&) {
  return method == "POST" || method == "PUT";
}

void HTTPConnection::start() {
  connectionQueue_->async([self = shared_from_this()] {
    if (self->started_) return;
    self->started_ = true;
    self->startConnection();
  });
}

void HTTPConnection::startConnection() {
  if (isSecureServer()) {
    // The socket completes the handshake before it satisfies the first read.
    if (auto identity = sslIdentityAndCertificates(); identity && asyncSocket_)
      asyncSocket_->startTLS(identity, connection::kHeadTimeout);
  }
  startReadingRequest();
}

void HTTPConnection::stop() {
  connectionQueue_->async([self = shared_from_this()] {
    if (self->asyncSocket_) self->asyncSocket_->disconnect();
  });
}

void HTTPConnection::socketDidDisconnectWithError(TcpSocket&, const std::optional<SocketError>&) {
  // Dropped first, so the destructor does not disconnect it again.
  asyncSocket_.reset();
  die();
}

void HTTPConnection::die() {
  if (dead_) return;
  dead_ = true;
  // Keep this object alive while the observers drop it from the registry.
  auto self = shared_from_this();
  // Must precede the reset of the response. A reply already logged left status 0 in the note, so
  // no second line appears.
  logReply(false);
  if (httpResponse_) httpResponse_->connectionDidClose();
  httpResponse_.reset();
  NotificationCenter::defaultCenter().post(kHTTPConnectionDidDie, static_cast<const void*>(this));
}

}  // namespace qv
