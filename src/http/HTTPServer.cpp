#include "http/HTTPServer.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>

#include "http/HTTPConnection.h"
#include "platform/Assert.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Runtime.h"

#define QV_LOG_LEVEL Info

namespace qv {
namespace {
// Freed memory is handed back once the connections alive have fallen to half
// their peak, and by at least this many...
constexpr size_t kClosedConnectionsForRelease = 256;
// ...this long after, when the rest of a wave of closes has gone too.
constexpr std::chrono::milliseconds kMemoryReleaseDelay{1000};
// A loop takes this many connections before the next loop gets any (unless
// it is busy): the connections of a few clients at once, each far from what
// a loop can serve, so they share wake-ups rather than each costing one.
constexpr size_t kConnectionsBeforeNextLoop = 32;
}  // namespace

std::shared_ptr<HTTPServer> HTTPServer::create() {
  auto server = std::shared_ptr<HTTPServer>(new HTTPServer());
  server->init();
  return server;
}

HTTPServer::HTTPServer()
    : serverQueue_(SerialQueue::create("HTTPServer")),
      loopBusyness_(static_cast<size_t>(poolThreadCount())),
      connectionClass_(connectionClassOf<HTTPConnection>()),
      placement_(static_cast<size_t>(poolThreadCount()), kConnectionsBeforeNextLoop) {
  // One connection queue on each pool thread's loop, so that every core can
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
}

HTTPServer::~HTTPServer() {
  auto& center = NotificationCenter::defaultCenter();
  center.removeObserver(connectionObserver_);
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
    ConnectionRegistry connections = takeConnections();
    std::vector<UpgradeHandlerPtr> upgradeHandlers;
    {
      std::lock_guard lock(settingsLock_);
      upgradeHandlers.swap(upgradeHandlers_);
    }
    serverQueue_->async([listener = listener_, service = std::move(netService_),
                         connections = std::move(connections),
                         upgradeHandlers = std::move(upgradeHandlers)]() mutable {
      unpublishService(service);
      listener->setDelegate({});
      listener->close();
      stopConnections(std::move(connections));
      for (auto& handler : upgradeHandlers) handler->serverDidStop();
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
  stopConnections(takeConnections());
  stopUpgradedConnections();
}

HTTPServer::ConnectionRegistry HTTPServer::takeConnections() {
  ConnectionRegistry connections;
  std::lock_guard lock(connectionsLock_);
  connections.swap(connections_);
  // Their deaths will find nothing to count down.
  placement_ = ConnectionPlacement(connectionQueues_.size(), kConnectionsBeforeNextLoop);
  return connections;
}

void HTTPServer::stopConnections(ConnectionRegistry connections) {
  // Each connection is stopped by a task on its own queue that takes the
  // registry's reference along: when that is the last one, the connection
  // ends there, where its socket reports to it, and never here while the
  // socket is still delivering its close. Nothing waits for those queues,
  // which could deadlock with a connection dying on one of them.
  for (auto& [key, live] : connections) {
    QueuePtr queue = live.connection->connectionQueue();
    queue->async([connection = std::move(live.connection)] { connection->stop(); });
  }
}

void HTTPServer::stopUpgradedConnections() {
  // Copied out: a handler may end what it took over synchronously, and
  // that must not run under the settings lock.
  std::vector<UpgradeHandlerPtr> handlers = readLocked(settingsLock_, upgradeHandlers_);
  for (auto& handler : handlers) handler->serverDidStop();
}

void HTTPServer::addUpgradeHandler(UpgradeHandlerPtr handler) {
  if (!handler) return;
  std::lock_guard lock(settingsLock_);
  upgradeHandlers_.push_back(std::move(handler));
}

UpgradeHandlerPtr HTTPServer::upgradeHandlerFor(const HTTPMessage& request) {
  std::lock_guard lock(settingsLock_);
  for (const auto& handler : upgradeHandlers_)
    if (handler->isUpgradeRequest(request)) return handler;
  return nullptr;
}

bool HTTPServer::isRunning() {
  return isRunning_.load();
}

HTTPConfigPtr HTTPServer::config() {
  return std::make_shared<HTTPConfig>(weak_from_this(), documentRoot(), connectionQueue(),
                                      tlsIdentity(), isReadOnly());
}

QueuePtr HTTPServer::queueForNextConnection(TcpListener&) {
  const std::vector<bool>& busy = loopBusyness_.busyLoops(std::chrono::steady_clock::now());
  std::lock_guard lock(connectionsLock_);
  return connectionQueues_[placement_.next(busy)];
}

HTTPConfigPtr HTTPServer::connectionConfigFor(size_t queue) {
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
  return connectionConfigs_[queue];
}

void HTTPServer::listenerDidAccept(TcpListener&, std::shared_ptr<TcpSocket> socket) {
  size_t queue = 0;
  while (queue + 1 < connectionQueues_.size() &&
         connectionQueues_[queue] != socket->delegateQueue())
    ++queue;
  HTTPConfigPtr config = connectionConfigFor(queue);
  auto connection = connectionClass()(std::move(socket), std::move(config));
  {
    std::lock_guard lock(connectionsLock_);
    if (username_ && !username_->empty()) connection->setUser(*username_);
    if (password_ && !password_->empty()) connection->setPassword(*password_);
    connections_.emplace(static_cast<const void*>(connection.get()),
                         LiveConnection{connection, queue});
    placement_.opened(queue);
    connectionPeak_ = std::max(connectionPeak_, connections_.size());
  }
  connection->start();
}

void HTTPServer::connectionDidDie(const void* connection) {
  bool releaseMemory = false;
  {
    std::lock_guard lock(connectionsLock_);
    if (auto found = connections_.find(connection); found != connections_.end()) {
      placement_.closed(found->second.queue);
      connections_.erase(found);
    }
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

std::vector<size_t> HTTPServer::connectionsPerQueue() {
  std::lock_guard lock(connectionsLock_);
  return placement_.counts();
}

size_t HTTPServer::numberOfHTTPConnections() {
  std::lock_guard lock(connectionsLock_);
  return connections_.size();
}

}  // namespace qv
