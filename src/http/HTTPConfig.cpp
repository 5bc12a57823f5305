#include "http/HTTPConfig.h"

#include "support/Path.h"

namespace qv {

HTTPConfig::HTTPConfig(std::weak_ptr<HTTPServer> server, std::optional<std::string> documentRoot)
    : server_(std::move(server)), documentRoot_(std::move(documentRoot)) {}

HTTPConfig::HTTPConfig(std::weak_ptr<HTTPServer> server, std::optional<std::string> documentRoot,
                       QueuePtr queue, TlsIdentityPtr tlsIdentity, bool readOnly)
    : server_(std::move(server)),
      queue_(std::move(queue)),
      tlsIdentity_(std::move(tlsIdentity)),
      readOnly_(readOnly) {
  if (documentRoot) {
    std::string root = standardizePath(*documentRoot);
    // Only the file-system root itself still ends in "/"; the mapping appends
    // its own separator to a root that lacks one and needs a prefix ending in one.
    if (!root.empty() && root.back() == '/') root += "/";
    documentRoot_ = std::move(root);
  }
}

}  // namespace qv
