#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/ConnectionPlacement.h"
#include "http/CredentialFailureRegister.h"
#include "http/HTTPConfig.h"
#include "http/UpgradeHandler.h"
#include "platform/LoopBusyness.h"
#include "platform/SerialQueue.h"
#include "platform/SocketError.h"
#include "platform/TcpListener.h"
#include "platform/TcpSocket.h"

namespace qv {

class HTTPConnection;
class DnsSdRegistration;

using TxtRecordMap = std::map<std::string, std::string>;
// A further DNS-SD type advertised for the same port under the same name, with
// its own TXT record: published, renamed and withdrawn with the main type.
struct DnsSdCompanionType {
  std::string type;
  TxtRecordMap txtRecord;
  bool operator==(const DnsSdCompanionType&) const = default;
};
// The kind of connection the server creates for each accepted socket.
using ConnectionClass =
    std::function<std::shared_ptr<HTTPConnection>(std::shared_ptr<TcpSocket>, HTTPConfigPtr)>;

// Owns the listening socket, the settings, the registry of live connections
// and the protocols a connection may be upgraded to. Accepted connections are spread over
// one connection queue per pool thread (see docs/threading.md).
class HTTPServer : public TcpListenerDelegate, public std::enable_shared_from_this<HTTPServer> {
 public:
  static std::shared_ptr<HTTPServer> create();
  ~HTTPServer() override;

  std::optional<std::string> documentRoot();
  void setDocumentRoot(std::optional<std::string> root);
  ConnectionClass connectionClass();
  void setConnectionClass(ConnectionClass cls);
  std::optional<std::string> interface();
  void setInterface(std::optional<std::string> interface);
  uint16_t port();
  void setPort(uint16_t port);
  uint16_t listeningPort();
  // The address the listening socket is bound to ("::" or "0.0.0.0" when it
  // listens on every interface); empty while not running.
  std::string listeningAddress();
  std::string domain();
  void setDomain(std::string domain);
  std::string name();
  void setName(std::string name);
  std::optional<std::string> publishedName();
  std::optional<std::string> type();
  void setType(std::optional<std::string> type);
  // The identity new connections present over TLS; absent: plain HTTP.
  TlsIdentityPtr tlsIdentity();
  void setTlsIdentity(TlsIdentityPtr identity);
  // Whether new connections refuse every method that would change the share.
  bool isReadOnly();
  void setReadOnly(bool readOnly);
  std::optional<TxtRecordMap> TXTRecordDictionary();
  void setTXTRecordDictionary(std::optional<TxtRecordMap> dict);
  // Like the type, a change reaches the network at the next publication.
  std::vector<DnsSdCompanionType> companionTypes();
  void setCompanionTypes(std::vector<DnsSdCompanionType> types);

  // Credentials handed to each new connection. Guarded by the registry lock,
  // which the accept step holds while it reads them.
  std::optional<std::string> username();
  void setUsername(std::optional<std::string> username);
  std::optional<std::string> password();
  void setPassword(std::optional<std::string> password);

  // The failed credential checks of every connection, by client address.
  CredentialFailureRegister& credentialFailures() { return credentialFailures_; }

  // Whether accepted connections speak TLS: clients are then told https://
  // and davs:// addresses, and the share is advertised as "_webdavs._tcp".
  bool isSecureServer();

  bool start(SocketError* error = nullptr);
  void stop() { stop(false); }
  void stop(bool keepExistingConnections);
  bool isRunning();

  HTTPConfigPtr config();
  size_t numberOfHTTPConnections();

  // A protocol admitted requests may switch to; asked in the order added.
  void addUpgradeHandler(UpgradeHandlerPtr handler);
  // The first handler that claims `request`; null when none does.
  UpgradeHandlerPtr upgradeHandlerFor(const HTTPMessage& request);

  // DNS-SD advertisement; publish and unpublish run on the server queue only.
  void publishBonjour();
  void unpublishBonjour();
  void republishBonjour();

  const QueuePtr& serverQueue() const { return serverQueue_; }
  // The first connection queue; connections are spread over connectionQueues().
  const QueuePtr& connectionQueue() const { return connectionQueues_.front(); }
  const std::vector<QueuePtr>& connectionQueues() const { return connectionQueues_; }
  // How many connections each of connectionQueues() serves.
  std::vector<size_t> connectionsPerQueue();

  // TcpListenerDelegate
  QueuePtr queueForNextConnection(TcpListener& listener) override;
  void listenerDidAccept(TcpListener& listener, std::shared_ptr<TcpSocket> socket) override;

 private:
  HTTPServer();
  void init();
  void connectionDidDie(const void* connection);
  struct LiveConnection {
    std::shared_ptr<HTTPConnection> connection;
    size_t queue = 0;  // index into connectionQueues_
  };
  using ConnectionRegistry = std::unordered_map<const void*, LiveConnection>;
  // Empties the registry (and the loops' counts) and returns what it held.
  ConnectionRegistry takeConnections();
  // Stops the connections, each on its own queue.
  static void stopConnections(ConnectionRegistry connections);
  // Tells every upgrade handler that the server stops its connections.
  void stopUpgradedConnections();
  void assertOnServerQueue() const;
  static void unpublishService(const std::shared_ptr<DnsSdRegistration>& service);
  void stopOnServerQueue(bool keepExistingConnections);
  // The record for a new connection on connectionQueues_[queue]; runs on
  // the server queue.
  HTTPConfigPtr connectionConfigFor(size_t queue);
  // Hands the heap's free pages back to the system once many connections
  // have closed (see connectionDidDie).
  void releaseFreedMemory();

  std::shared_ptr<TcpListener> listener_;
  QueuePtr serverQueue_;
  std::vector<QueuePtr> connectionQueues_;
  // Server queue only: one record per connection queue for the root in use.
  std::vector<HTTPConfigPtr> connectionConfigs_;
  std::optional<std::string> connectionConfigsRoot_;
  TlsIdentityPtr connectionConfigsIdentity_;
  bool connectionConfigsReadOnly_ = false;
  // Server queue only: which loops were lately busy, for placing connections.
  LoopBusyness loopBusyness_;

  std::mutex settingsLock_;  // guards the settings below
  std::optional<std::string> documentRoot_;
  ConnectionClass connectionClass_;
  std::optional<std::string> interface_;
  uint16_t port_ = 0;
  std::shared_ptr<DnsSdRegistration> netService_;
  std::string domain_ = "local.";
  std::optional<std::string> type_;
  std::string name_;
  std::optional<TxtRecordMap> txtRecordDictionary_;
  std::vector<DnsSdCompanionType> companionTypes_;
  TlsIdentityPtr tlsIdentity_;
  bool readOnly_ = false;
  std::vector<UpgradeHandlerPtr> upgradeHandlers_;

  // Keyed by the connection's address, the identity its death notice
  // carries: a death is one lookup, however many connections live.
  ConnectionRegistry connections_;
  std::mutex connectionsLock_;
  // Guarded by connectionsLock_: the most connections alive at once since
  // freed memory was last handed back, and whether that is about to happen.
  size_t connectionPeak_ = 0;
  // Guarded by connectionsLock_: how many connections each queue serves.
  ConnectionPlacement placement_;
  bool memoryReleasePending_ = false;
  std::atomic<bool> isRunning_{false};
  std::atomic<uint16_t> listeningPort_{0};

  std::optional<std::string> username_;
  std::optional<std::string> password_;
  CredentialFailureRegister credentialFailures_;

  uint64_t connectionObserver_ = 0;
};

}  // namespace qv
