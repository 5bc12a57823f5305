#include "app/AppDelegate.h"

#include <cstdlib>

#include "http/HTTPServer.h"
#include "platform/Log.h"
#include "support/PathUtil.h"
#include "webdav/DAVConnection.h"

namespace qv {
namespace {
constexpr LogLevel kLogLevel = LogLevel::Verbose;
constexpr int kLogContext = kLogContextApp;
}  // namespace

void AppDelegate::applicationDidFinishLaunching(const LaunchOptions& options) {
  Log::addConsoleSink();
  std::string root = expandTilde(options.documentRoot);
  // Made absolute once, against the working folder at start-up, so that every
  // method acts on the same folder.
  std::string absoluteRoot = absolutePath(root);

  httpServer_ = HTTPServer::create();
  httpServer_->setConnectionClass(connectionClassOf<DAVConnection>());
  httpServer_->setPort(static_cast<uint16_t>(options.port));
  httpServer_->setType("_http._tcp.");
  httpServer_->setDocumentRoot(absoluteRoot);
  httpServer_->setName("Quorvalis");
  if (const char* interface = std::getenv("QUORVALIS_INTERFACE"); interface && *interface)
    httpServer_->setInterface(std::string(interface));

  SocketError error;
  if (!httpServer_->start(&error)) {
    QV_LOG_ERROR("Error starting HTTP Server: {}", error.text());
  }
  if (!options.user.empty()) httpServer_->setUsername(options.user);
  if (!options.password.empty()) httpServer_->setPassword(options.password);

  Log::console(fmt::format("root {}, port {}, uname {}", root, static_cast<uint64_t>(options.port),
                           options.user));
}

void AppDelegate::applicationWillTerminate() {
  if (httpServer_) httpServer_->stop();
  httpServer_.reset();
  Log::flush();
}

}  // namespace qv
