// HTTPConnection: the request URI, its mapping to a path below the document
// root (the one place where a URI becomes a file-system path), query
// parameters and the default GET handler.
#include "http/HTTPConnection.h"
#include "http/RequestPath.h"
#include "platform/Log.h"
#include "responses/FileResponses.h"
#include "support/FileAttributes.h"
#include "support/Path.h"
#include "support/Url.h"

#define QV_LOG_LEVEL Warn

namespace qv {
namespace {

bool isDirectory(const std::string& path) {
  std::optional<FileAttributes> attributes = fileAttributesAtPath(path);
  return attributes && attributes->isFolder();
}
bool isNonDirectory(const std::string& path) {
  std::optional<FileAttributes> attributes = fileAttributesAtPath(path);
  return attributes && !attributes->isFolder();
}
}  // namespace

std::optional<std::string> HTTPConnection::requestURI() {
  if (!request_ || !request_->url()) return std::nullopt;
  return request_->url()->text;
}

std::optional<std::string> HTTPConnection::filePathForURIAllowDirectory(
    const std::optional<std::string>& uri, bool allowDirectory) {
  const std::string* root =
      config_ && config_->documentRoot() ? &*config_->documentRoot() : nullptr;
  if (!root) {
    QV_LOG_WARN("HTTPConnection[{}]: No configured document root", fmt::ptr(this));
    return std::nullopt;
  }
  if (root->empty()) {
    QV_LOG_WARN("HTTPConnection[{}]: Document root is invalid file path", fmt::ptr(this));
    return std::nullopt;
  }
  if (!uri) return std::nullopt;
  std::optional<Url> parsed;
  const Url* url = nullptr;
  if (request_ && request_->url() && request_->url()->text == *uri) {
    url = &*request_->url();  // the request's own target, parsed already
  } else if ((parsed = Url::parseRequestTarget(*uri))) {
    url = &*parsed;
  }
  if (!url) return std::nullopt;
  std::optional<std::string> full = filePathBelowRoot(*root, *url);
  if (!full) {
    QV_LOG_WARN("HTTPConnection[{}]: Request for file outside document root", fmt::ptr(this));
    return std::nullopt;
  }
  if (allowDirectory) return full;
  if (isDirectory(*full)) {
    for (const std::string& name : directoryIndexFileNames()) {
      std::string candidate = appendPathComponent(*full, name);
      if (isNonDirectory(candidate)) return candidate;
    }
    return std::nullopt;
  }
  return full;
}

HTTPResponsePtr HTTPConnection::httpResponseForMethodURI(const std::string&,
                                                         const std::optional<std::string>& path) {
  auto filePath = filePathForURIAllowDirectory(path, false);
  if (!filePath) return nullptr;
  std::optional<FileAttributes> info = fileAttributesAtPath(*filePath);
  if (!info || info->isFolder()) return nullptr;
  return fileResponseFor(*filePath, *info, weak_from_this(), clientAddress_);
}

QueryParams HTTPConnection::parseParams(const std::string& query) {
  return parseQueryParameters(query);
}

// A target without a query gives nullopt, while a query that is present but empty is still parsed.
std::optional<QueryParams> HTTPConnection::parseGetParams() {
  if (!request_ || !request_->isHeaderComplete() || !request_->url() || !request_->url()->query)
    return std::nullopt;
  return parseParams(*request_->url()->query);
}

}  // namespace qv
