#include "http/HTTPServer.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>

#include "http/HTTPConnection.h"
#include "platform/Assert.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Runtime.h"
#include "websocket/WebSocket.h"

namespace qv {
namespace {
constexpr LogLevel kLogLevel = LogLevel::Info;
constexpr int kLogContext = kLogContextServer;
// Freed memory is handed back once the connections alive have fallen to half
// their peak, and by at least this many...
constexpr size_t kClosedConnectionsForRelease = 256;
// ...this long after, when the rest of a wave of closes has gone too.
constexpr std::chrono::milliseconds kMemoryReleaseDelay{1000};
}  // namespace

std::shared_ptr<HTTPServer> HTTPServer::create() {
  auto server = std::shared_ptr<HTTPServer>(new HTTPServer());
  server->init();
  return server;
}

HTTPServer::HTTPServer()
    : serverQueue_(SerialQueue::create("HTTPServer")),
      connectionClass_(connectionClassOf<HTTPConnection>()) {
  // One connection queue on each pool thread's loop, so that both cores
  // serve requests. Nothing a connection does waits for another queue
  // (nonces are checked under the register's own locks), so busy queues can
  // never hold every pool thread waiting on one another.
  for (int i = 0; i < poolThreadCount(); ++i)
    connectionQueues_.push_back(SerialQueue::create("HTTPConnection", i));
}

void HTTPServer::init() {
  listener_ = TcpListener::create(weak_from_this(), serverQueue_);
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
    listener_->setDelegate({});
    return;
  }
  if (isPoolThread()) {
    // The last reference went away on another queue of the pool, which must
    // not wait for the server queue: the stop goes there as a task that owns
    // what it stops.
    ConnectionRegistry connections;
    std::vector<std::shared_ptr<WebSocket>> webSockets;
    {
      std::lock_guard lock(connectionsLock_);
      connections.swap(connections_);
    }
    {
      std::lock_guard lock(webSocketsLock_);
      webSockets.swap(webSockets_);
    }
    serverQueue_->async([listener = listener_, service = std::move(netService_),
                         connections = std::move(connections), webSockets = std::move(webSockets)] {
      unpublishService(service);
      listener->setDelegate({});
      listener->close();
      for (auto& [key, c] : connections) c->stop();
      for (auto& ws : webSockets) ws->stop();
    });
    return;
  }
  // The listener's handlers read its delegate on the server queue: it is
  // cleared there too.
  serverQueue_->sync([this] {
    stopOnServerQueue(false);
    listener_->setDelegate({});
  });
}

void HTTPServer::assertOnServerQueue() const {
  QV_ASSERT(serverQueue_->isCurrent(), "Must be on serverQueue");
}

// --- Settings: under the settings lock, from any thread.

template <class T>
static T readLocked(std::mutex& lock, const T& field) {
  std::lock_guard guard(lock);
  return field;
}
template <class T>
static void writeLocked(std::mutex& lock, T& field, T value) {
  std::lock_guard guard(lock);
  field = std::move(value);
}

std::optional<std::string> HTTPServer::documentRoot() {
  return readLocked(settingsLock_, documentRoot_);
}
void HTTPServer::setDocumentRoot(std::optional<std::string> root) {
  writeLocked(settingsLock_, documentRoot_, std::move(root));
}
ConnectionClass HTTPServer::connectionClass() {
  return readLocked(settingsLock_, connectionClass_);
}
void HTTPServer::setConnectionClass(ConnectionClass cls) {
  writeLocked(settingsLock_, connectionClass_, std::move(cls));
}
TlsIdentityPtr HTTPServer::tlsIdentity() {
  return readLocked(settingsLock_, tlsIdentity_);
}
void HTTPServer::setTlsIdentity(TlsIdentityPtr identity) {
  writeLocked(settingsLock_, tlsIdentity_, std::move(identity));
}
bool HTTPServer::isReadOnly() {
  return readLocked(settingsLock_, readOnly_);
}
void HTTPServer::setReadOnly(bool readOnly) {
  writeLocked(settingsLock_, readOnly_, readOnly);
}
std::optional<std::string> HTTPServer::interface() {
  return readLocked(settingsLock_, interface_);
}
void HTTPServer::setInterface(std::optional<std::string> interface) {
  writeLocked(settingsLock_, interface_, std::move(interface));
}
uint16_t HTTPServer::port() {
  return readLocked(settingsLock_, port_);
}
void HTTPServer::setPort(uint16_t port) {
  writeLocked(settingsLock_, port_, port);
}
uint16_t HTTPServer::listeningPort() {
  return listeningPort_.load();
}
bool HTTPServer::isSecureServer() {
  return tlsIdentity() != nullptr;
}
std::string HTTPServer::listeningAddress() {
  std::string address;
  serverQueue_->sync([&] {
    if (isRunning_) address = listener_->localHost();
  });
  return address;
}
std::string HTTPServer::domain() {
  return readLocked(settingsLock_, domain_);
}
void HTTPServer::setDomain(std::string domain) {
  writeLocked(settingsLock_, domain_, std::move(domain));
}
std::string HTTPServer::name() {
  return readLocked(settingsLock_, name_);
}
void HTTPServer::setName(std::string name) {
  writeLocked(settingsLock_, name_, std::move(name));
}
std::optional<std::string> HTTPServer::type() {
  return readLocked(settingsLock_, type_);
}
void HTTPServer::setType(std::optional<std::string> type) {
  writeLocked(settingsLock_, type_, std::move(type));
}
std::optional<TxtRecordMap> HTTPServer::TXTRecordDictionary() {
  return readLocked(settingsLock_, txtRecordDictionary_);
}
std::vector<DnsSdCompanionType> HTTPServer::companionTypes() {
  return readLocked(settingsLock_, companionTypes_);
}
void HTTPServer::setCompanionTypes(std::vector<DnsSdCompanionType> types) {
  writeLocked(settingsLock_, companionTypes_, std::move(types));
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
    success = listener_->listen(interface(), port(), &err);
    if (success) {
      QV_LOG_INFO("HTTPServer: Started HTTP server on port {}", listener_->localPort());
      listeningPort_ = listener_->localPort();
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
  listener_->close();
  isRunning_ = false;
  listeningPort_ = 0;
  if (keepExistingConnections) return;
  {
    // stop only schedules the close on the connection queue: waiting for
    // that queue here could deadlock with a connection dying on it.
    std::lock_guard lock(connectionsLock_);
    for (auto& [key, c] : connections_) {
      c->stop();
      // The registry's reference goes on the connection's queue, after the
      // stop: the last one may be it, and the connection's destructor
      // touches its socket, which only that queue may.
      QueuePtr queue = c->connectionQueue();
      queue->async([c = std::move(c)] {});
    }
    connections_.clear();
  }
  std::lock_guard lock(webSocketsLock_);
  for (auto& ws : webSockets_) ws->stop();
  webSockets_.clear();
}

bool HTTPServer::isRunning() {
  return isRunning_.load();
}

HTTPConfigPtr HTTPServer::config() {
  return std::make_shared<HTTPConfig>(weak_from_this(), documentRoot(), connectionQueue(),
                                      tlsIdentity(), isReadOnly());
}

QueuePtr HTTPServer::queueForNextConnection(TcpListener&) {
  return connectionQueues_[nextConnectionQueue_++ % connectionQueues_.size()];
}

HTTPConfigPtr HTTPServer::connectionConfigFor(const QueuePtr& queue) {
  // The records are built once per root and identity, not once per
  // connection: the root is standardised in the record's constructor.
  std::optional<std::string> root = documentRoot();
  TlsIdentityPtr identity = tlsIdentity();
  bool readOnly = isReadOnly();
  if (connectionConfigs_.empty() || root != connectionConfigsRoot_ ||
      identity != connectionConfigsIdentity_ || readOnly != connectionConfigsReadOnly_) {
    connectionConfigs_.clear();
    for (auto& queue : connectionQueues_)
      connectionConfigs_.push_back(
          std::make_shared<HTTPConfig>(weak_from_this(), root, queue, identity, readOnly));
    connectionConfigsRoot_ = std::move(root);
    connectionConfigsIdentity_ = std::move(identity);
    connectionConfigsReadOnly_ = readOnly;
  }
  for (size_t i = 0; i < connectionQueues_.size(); ++i)
    if (connectionQueues_[i] == queue) return connectionConfigs_[i];
  return connectionConfigs_.front();
}

void HTTPServer::listenerDidAccept(TcpListener&, std::shared_ptr<TcpSocket> socket) {
  HTTPConfigPtr config = connectionConfigFor(socket->delegateQueue());
  auto connection = connectionClass()(std::move(socket), std::move(config));
  {
    std::lock_guard lock(connectionsLock_);
    if (username_ && !username_->empty()) connection->setUser(*username_);
    if (password_ && !password_->empty()) connection->setPassword(*password_);
    connections_.emplace(static_cast<const void*>(connection.get()), connection);
    connectionPeak_ = std::max(connectionPeak_, connections_.size());
  }
  connection->start();
}

void HTTPServer::connectionDidDie(const void* connection) {
  bool releaseMemory = false;
  {
    std::lock_guard lock(connectionsLock_);
    connections_.erase(connection);
    size_t alive = connections_.size();
    releaseMemory = !memoryReleasePending_ && alive <= connectionPeak_ / 2 &&
                    connectionPeak_ - alive >= kClosedConnectionsForRelease;
    if (releaseMemory) memoryReleasePending_ = true;
  }
  if (releaseMemory) {
    std::weak_ptr<HTTPServer> weak = weak_from_this();
    serverQueue_->after(kMemoryReleaseDelay, [weak] {
      if (auto self = weak.lock()) self->releaseFreedMemory();
    });
  }
  // A descriptor is about to be free: a listener paused at the limit retries.
  listener_->resumeAccepting();
}

void HTTPServer::releaseFreedMemory() {
  {
    std::lock_guard lock(connectionsLock_);
    memoryReleasePending_ = false;
    connectionPeak_ = connections_.size();
  }
  // What thousands of connections (TLS sessions above all, some 60 KiB each)
  // gave back lies free in the allocator's heaps, still resident, in pieces
  // too small for it to return by itself; the next wave would take fresh
  // pages beside them.
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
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
