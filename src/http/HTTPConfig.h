#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/SerialQueue.h"

namespace qv {

class HTTPServer;
class TlsIdentity;
using TlsIdentityPtr = std::shared_ptr<TlsIdentity>;

// The read-only record every connection receives. The server reference does not
// keep the server alive: a connection still closing after the server is gone
// finds it empty.
class HTTPConfig {
 public:
  // initWithServer:documentRoot: (the root stored unchanged, no queue)
  HTTPConfig(std::weak_ptr<HTTPServer> server, std::optional<std::string> documentRoot);
  // initWithServer:documentRoot:queue: (the root standardised), the TLS
  // identity the connections present (absent: plain HTTP), and whether the
  // share may only be read
  HTTPConfig(std::weak_ptr<HTTPServer> server, std::optional<std::string> documentRoot,
             QueuePtr queue, TlsIdentityPtr tlsIdentity = nullptr, bool readOnly = false);

  std::shared_ptr<HTTPServer> server() const { return server_.lock(); }
  const std::optional<std::string>& documentRoot() const { return documentRoot_; }
  const QueuePtr& queue() const { return queue_; }
  const TlsIdentityPtr& tlsIdentity() const { return tlsIdentity_; }
  // A read-only share refuses every method that would change it.
  bool readOnly() const { return readOnly_; }

 private:
  std::weak_ptr<HTTPServer> server_;
  std::optional<std::string> documentRoot_;
  QueuePtr queue_;
  TlsIdentityPtr tlsIdentity_;
  bool readOnly_ = false;
};

using HTTPConfigPtr = std::shared_ptr<HTTPConfig>;

}  // namespace qv
