#include "app/AppDelegate.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/ClientAddresses.h"
#include "app/SelfSignedIdentity.h"
#include "app/TerminalQrCode.h"
#include "http/AccessLog.h"
#include "http/HTTPServer.h"
#include "platform/Log.h"
#include "platform/NetworkInterfaces.h"
#include "platform/TlsIdentity.h"
#include "platform/dnssd/DnsSdHostName.h"
#include "support/Path.h"
#include "webdav/DAVConnection.h"
#include "webdav/DAVTemporaryItems.h"

#define QV_LOG_LEVEL Verbose

namespace qv {
namespace {
constexpr std::chrono::seconds kConnectionDrainLimit{5};
}  // namespace

bool AppDelegate::applicationDidFinishLaunching(const LaunchOptions& options) {
  Log::addConsoleSink();
  std::string root = expandTilde(options.documentRoot);
  // Made absolute once, against the working folder at start-up, so that every
  // method acts on the same folder.
  std::string absoluteRoot = absolutePath(root);
  // A refused identity stops start-up before anything is touched.
  TlsIdentityPtr identity;
  if (!options.certificateFile.empty()) {
    std::string reason;
    identity = TlsIdentity::load(expandTilde(options.certificateFile), expandTilde(options.keyFile),
                                 &reason);
    if (!identity) {
      QV_LOG_ERROR("Cannot serve HTTPS: {}", reason);
      return false;
    }
  } else if (options.tls) {
    identity = loadSelfSignedIdentity();
    if (!identity) return false;
  }

  if (!options.accessLogFile.empty()) {
    std::string reason;
    accessLog_ = AccessLog::open(expandTilde(options.accessLogFile), &reason);
    if (!accessLog_) {
      QV_LOG_ERROR("Cannot write the access log: {}", reason);
      return false;
    }
    AccessLog::install(accessLog_);
  }

  // What a run that was killed mid-upload or mid-copy left unfinished.
  removeLeftoversOfEarlierRuns();

  httpServer_ = HTTPServer::create();
  httpServer_->setConnectionClass(connectionClassOf<DAVConnection>());
  httpServer_->setPort(static_cast<uint16_t>(options.port));
  httpServer_->setType("_http._tcp.");
  httpServer_->setDocumentRoot(absoluteRoot);
  httpServer_->setName("Quorvalis");
  httpServer_->setTlsIdentity(identity);
  if (const char* interface = std::getenv("QUORVALIS_INTERFACE"); interface && *interface)
    httpServer_->setInterface(std::string(interface));
  // File managers browse for WebDAV shares by these types; "path" tells them
  // where the share starts.
  const bool secure = httpServer_->isSecureServer();
  httpServer_->setCompanionTypes(
      {{secure ? "_webdavs._tcp." : "_webdav._tcp.", TxtRecordMap{{"path", "/"}}}});

  SocketError error;
  bool started = httpServer_->start(&error);
  if (!started) {
    QV_LOG_ERROR("Error starting HTTP Server: {}", error.text());
  }
  if (!options.user.empty()) httpServer_->setUsername(options.user);
  if (!options.password.empty()) httpServer_->setPassword(options.password);

  httpServer_->setReadOnly(options.readOnly);

  Log::console(fmt::format("root {}, port {}, uname {}", root, static_cast<uint64_t>(options.port),
                           options.user));
  if (options.readOnly)
    Log::console("The share is read-only: clients can list and download, but change nothing");
  if (started) printClientAddresses(secure, identity ? identity->certificateFingerprint() : "");
  return true;
}

TlsIdentityPtr AppDelegate::loadSelfSignedIdentity() {
  std::string folder =
      selfSignedIdentityFolder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  std::string host = dnsSdHostName();
  std::vector<std::string> hostNames = {host};
  // The system's own name too, where it differs from the announced one.
  char systemName[256] = {};
  if (::gethostname(systemName, sizeof systemName - 1) == 0 && *systemName) {
    hostNames.push_back(systemName);
    hostNames.push_back(std::string(systemName) + ".local");
  }
  hostNames.push_back("localhost");
  std::vector<std::string> addresses = nonLoopbackInterfaceAddresses();
  addresses.insert(addresses.end(), {"127.0.0.1", "::1"});
  std::string reason;
  auto pair = prepareSelfSignedPair(folder, hostNames, addresses, &reason);
  if (!pair) {
    QV_LOG_ERROR("Cannot serve HTTPS: {}", reason);
    return nullptr;
  }
  TlsIdentityPtr identity = TlsIdentity::load(pair->certificateFile, pair->keyFile, &reason);
  if (!identity) {
    // Never replaced here: it may be the pair people have learnt to trust.
    QV_LOG_ERROR(
        "Cannot serve HTTPS with the stored self-signed pair in {}: {}; move both files away to "
        "have a new pair made",
        folder, reason);
    return nullptr;
  }
  if (pair->renewed)
    Log::console("The self-signed certificate had expired: a new one was made in " + folder);
  else if (pair->created)
    Log::console("A self-signed certificate was made in " + folder);
  return identity;
}

void AppDelegate::printClientAddresses(bool secure, const std::string& fingerprint) {
  uint16_t port = httpServer_->listeningPort();
  auto hosts = clientHosts(dnsSdHostName(), httpServer_->listeningAddress(),
                           nonLoopbackInterfaceAddresses());
  std::string text = clientAddressText(hosts, port, secure);
  if (!fingerprint.empty())
    text += "Certificate fingerprint (SHA-256), to compare with what the browser shows:\n  " +
            fingerprint + "\n";
  // Only a person at a terminal can scan it; in a log it would be noise.
  if (!hosts.empty() && ::isatty(STDOUT_FILENO)) {
    if (auto code = terminalQrCode(urlFor(secure ? "https" : "http", hosts.front(), port)))
      text += *code;
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void AppDelegate::applicationWillTerminate() {
  if (httpServer_) httpServer_->stop();
  httpServer_.reset();
  // The stopped connections close their sockets and remove their temporary
  // body files on the connection queue; give them a moment to do so. A TLS
  // socket may still be finishing its last operation after its connection
  // has gone.
  auto deadline = std::chrono::steady_clock::now() + kConnectionDrainLimit;
  while ((HTTPConnection::liveCount() > 0 || TcpSocket::liveCount() > 0) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The last requests' lines are written before the process ends.
  AccessLog::install(nullptr);
  accessLog_.reset();
  Log::flush();
}

void AppDelegate::reopenLogFiles() {
  if (accessLog_) accessLog_->reopen();
}

}  // namespace qv
