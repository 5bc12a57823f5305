#include "http/HTTPServer.h"

#include "http/HTTPConnection.h"
#include "platform/Assert.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "websocket/WebSocket.h"

namespace qv {
namespace {
constexpr LogLevel kLogLevel = LogLevel::Info;
constexpr int kLogContext = kLogContextServer;
}  // namespace

std::shared_ptr<HTTPServer> HTTPServer::create() {
  auto server = std::shared_ptr<HTTPServer>(new HTTPServer());
  server->init();
  return server;
}

HTTPServer::HTTPServer()
    : serverQueue_(SerialQueue::create("HTTPServer")),
      connectionQueue_(SerialQueue::create("HTTPConnection")),
      connectionClass_(connectionClassOf<HTTPConnection>()) {}

void HTTPServer::init() {
  asyncSocket_ = TcpSocket::create(weak_from_this(), serverQueue_);
  // Observers hold the server weakly: a notification posted while the server
  // is being destroyed finds nothing to do.
  std::weak_ptr<HTTPServer> weak = weak_from_this();
  auto& center = NotificationCenter::defaultCenter();
  connectionObserver_ = center.addObserver(kHTTPConnectionDidDie, [weak](const void* sender) {
    if (auto self = weak.lock()) self->connectionDidDie(sender);
  });
  webSocketObserver_ = center.addObserver(kWebSocketDidDie, [weak](const void* sender) {
    if (auto self = weak.lock()) self->webSocketDidDie(sender);
  });
}

HTTPServer::~HTTPServer() {
  auto& center = NotificationCenter::defaultCenter();
  center.removeObserver(connectionObserver_);
  center.removeObserver(webSocketObserver_);
  // The destructor may itself run on the server queue, at the end of a task
  // that held the last reference.
  if (serverQueue_->isCurrent()) {
    stopOnServerQueue(false);
  } else {
    serverQueue_->sync([this] { stopOnServerQueue(false); });
  }
  asyncSocket_->setDelegate({}, serverQueue_);
}

void HTTPServer::assertOnServerQueue() const {
  QV_ASSERT(serverQueue_->isCurrent(), "Must be on serverQueue");
}

// --- Settings: read synchronously, written asynchronously on the server queue.

template <class T>
static T readOn(const QueuePtr& queue, const T& field) {
  T value{};
  queue->sync([&] { value = field; });
  return value;
}

std::optional<std::string> HTTPServer::documentRoot() {
  return readOn(serverQueue_, documentRoot_);
}
void HTTPServer::setDocumentRoot(std::optional<std::string> root) {
  serverQueue_->async(
      [self = shared_from_this(), root = std::move(root)] { self->documentRoot_ = root; });
}
ConnectionClass HTTPServer::connectionClass() {
  return readOn(serverQueue_, connectionClass_);
}
void HTTPServer::setConnectionClass(ConnectionClass cls) {
  serverQueue_->async(
      [self = shared_from_this(), cls = std::move(cls)] { self->connectionClass_ = cls; });
}
TlsIdentityPtr HTTPServer::tlsIdentity() {
  return readOn(serverQueue_, tlsIdentity_);
}
void HTTPServer::setTlsIdentity(TlsIdentityPtr identity) {
  serverQueue_->async([self = shared_from_this(), identity = std::move(identity)] {
    self->tlsIdentity_ = identity;
  });
}
std::optional<std::string> HTTPServer::interface() {
  return readOn(serverQueue_, interface_);
}
void HTTPServer::setInterface(std::optional<std::string> interface) {
  serverQueue_->async([self = shared_from_this(), interface = std::move(interface)] {
    self->interface_ = interface;
  });
}
uint16_t HTTPServer::port() {
  return readOn(serverQueue_, port_);
}
void HTTPServer::setPort(uint16_t port) {
  serverQueue_->async([self = shared_from_this(), port] { self->port_ = port; });
}
uint16_t HTTPServer::listeningPort() {
  uint16_t port = 0;
  serverQueue_->sync([&] { port = isRunning_ ? asyncSocket_->localPort() : 0; });
  return port;
}
bool HTTPServer::isSecureServer() {
  return readOn(serverQueue_, tlsIdentity_) != nullptr;
}
std::string HTTPServer::listeningAddress() {
  std::string address;
  serverQueue_->sync([&] {
    if (isRunning_) address = asyncSocket_->localHost();
  });
  return address;
}
std::string HTTPServer::domain() {
  return readOn(serverQueue_, domain_);
}
void HTTPServer::setDomain(std::string domain) {
  serverQueue_->async(
      [self = shared_from_this(), domain = std::move(domain)] { self->domain_ = domain; });
}
std::string HTTPServer::name() {
  return readOn(serverQueue_, name_);
}
void HTTPServer::setName(std::string name) {
  serverQueue_->async([self = shared_from_this(), name = std::move(name)] { self->name_ = name; });
}
std::optional<std::string> HTTPServer::type() {
  return readOn(serverQueue_, type_);
}
void HTTPServer::setType(std::optional<std::string> type) {
  serverQueue_->async([self = shared_from_this(), type = std::move(type)] { self->type_ = type; });
}
std::optional<TxtRecordMap> HTTPServer::TXTRecordDictionary() {
  return readOn(serverQueue_, txtRecordDictionary_);
}
std::vector<DnsSdCompanionType> HTTPServer::companionTypes() {
  return readOn(serverQueue_, companionTypes_);
}
void HTTPServer::setCompanionTypes(std::vector<DnsSdCompanionType> types) {
  serverQueue_->async(
      [self = shared_from_this(), types = std::move(types)] { self->companionTypes_ = types; });
}

// Credentials: guarded by the registry lock, which accepting holds while it
// hands them to a new connection, so a write never races that read.
std::optional<std::string> HTTPServer::username() {
  std::lock_guard lock(connectionsLock_);
  return username_;
}
void HTTPServer::setUsername(std::optional<std::string> username) {
  std::lock_guard lock(connectionsLock_);
  username_ = std::move(username);
}
std::optional<std::string> HTTPServer::password() {
  std::lock_guard lock(connectionsLock_);
  return password_;
}
void HTTPServer::setPassword(std::optional<std::string> password) {
  std::lock_guard lock(connectionsLock_);
  password_ = std::move(password);
}

// --- Lifecycle

bool HTTPServer::start(SocketError* error) {
  bool success = false;
  SocketError err;
  serverQueue_->sync([&] {
    success = asyncSocket_->acceptOnInterfacePort(interface_, port_, &err);
    if (success) {
      QV_LOG_INFO("HTTPServer: Started HTTP server on port {}", asyncSocket_->localPort());
      isRunning_ = true;
      publishBonjour();
    } else {
      QV_LOG_ERROR("HTTPServer: Failed to start HTTP Server: {}", err.text());
    }
  });
  if (error) *error = success ? SocketError{} : err;
  return success;
}

void HTTPServer::stop(bool keepExistingConnections) {
  serverQueue_->sync([&] { stopOnServerQueue(keepExistingConnections); });
}

void HTTPServer::stopOnServerQueue(bool keepExistingConnections) {
  unpublishBonjour();
  asyncSocket_->disconnect();
  isRunning_ = false;
  if (keepExistingConnections) return;
  {
    // stop only schedules the close on the connection queue: waiting for
    // that queue here could deadlock with a connection dying on it.
    std::lock_guard lock(connectionsLock_);
    for (auto& c : connections_) c->stop();
    connections_.clear();
  }
  std::lock_guard lock(webSocketsLock_);
  for (auto& ws : webSockets_) ws->stop();
  webSockets_.clear();
}

bool HTTPServer::isRunning() {
  return readOn(serverQueue_, isRunning_);
}

HTTPConfigPtr HTTPServer::config() {
  return std::make_shared<HTTPConfig>(weak_from_this(), documentRoot_, connectionQueue_,
                                      tlsIdentity_);
}

void HTTPServer::socketDidAcceptNewSocket(TcpSocket&, std::shared_ptr<TcpSocket> newSocket) {
  auto connection = connectionClass_(std::move(newSocket), config());
  {
    std::lock_guard lock(connectionsLock_);
    if (username_ && !username_->empty()) connection->setUser(*username_);
    if (password_ && !password_->empty()) connection->setPassword(*password_);
    connections_.push_back(connection);
  }
  connection->start();
}

void HTTPServer::connectionDidDie(const void* connection) {
  {
    std::lock_guard lock(connectionsLock_);
    std::erase_if(connections_, [connection](const std::shared_ptr<HTTPConnection>& c) {
      return static_cast<const void*>(c.get()) == connection;
    });
  }
  // A descriptor is about to be free: a listener paused at the limit retries.
  asyncSocket_->resumeAccepting();
}

void HTTPServer::webSocketDidDie(const void* ws) {
  std::lock_guard lock(webSocketsLock_);
  std::erase_if(webSockets_, [ws](const std::shared_ptr<WebSocket>& w) {
    return static_cast<const void*>(w.get()) == ws;
  });
}

void HTTPServer::addWebSocket(std::shared_ptr<WebSocket> ws) {
  std::lock_guard lock(webSocketsLock_);
  webSockets_.push_back(std::move(ws));
}

size_t HTTPServer::numberOfHTTPConnections() {
  std::lock_guard lock(connectionsLock_);
  return connections_.size();
}

size_t HTTPServer::numberOfWebSocketConnections() {
  std::lock_guard lock(webSocketsLock_);
  return webSockets_.size();
}

}  // namespace qv
