// HTTPConnection: the request URI, its mapping to a path below the document
// root (the one place where a URI becomes a file-system path), query
// parameters and the default GET handler.
#include <sys/stat.h>

#include "http/HTTPConnection.h"
#include "platform/Log.h"
#include "responses/FileResponses.h"
#include "support/PathUtil.h"
#include "support/Url.h"

namespace qv {
namespace {
constexpr LogLevel kLogLevel = LogLevel::Warn;
constexpr int kLogContext = kLogContextServer;

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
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
  // Names are bytes to the file system, not necessarily UTF-8: a listing
  // escapes each byte of a name, and its href maps back to exactly those.
  auto relative = percentDecode(url->path, false);
  if (!relative) return std::nullopt;
  if (relative->size() > 1 && relative->back() == '/') relative->pop_back();

  // A NUL byte would cut the path short in every system call: refuse it like
  // any other path that leaves the root.
  if (relative->find('\0') != std::string::npos) {
    QV_LOG_WARN("HTTPConnection[{}]: Request for file outside document root", fmt::ptr(this));
    return std::nullopt;
  }
  // The root, one separator and the relative path, built in place.
  std::string_view component = *relative;
  while (!component.empty() && component.front() == '/') component.remove_prefix(1);
  std::string full;
  full.reserve(root->size() + component.size() + 2);
  full.append(*root);
  if (full.back() != '/') full += '/';
  full.append(component);
  full = standardizePath(std::move(full));
  if (*relative == "/") full += "/";
  // Inside when the root and a separator (its own last one or the next one)
  // start the path.
  bool inside = full.starts_with(*root) &&
                (root->back() == '/' || (full.size() > root->size() && full[root->size()] == '/'));
  if (!inside) {
    QV_LOG_WARN("HTTPConnection[{}]: Request for file outside document root", fmt::ptr(this));
    return std::nullopt;
  }
  if (allowDirectory) return full;
  if (isDirectory(full)) {
    for (const std::string& name : directoryIndexFileNames()) {
      std::string candidate = appendPathComponent(full, name);
      if (exists(candidate) && !isDirectory(candidate)) return candidate;
    }
    return std::nullopt;
  }
  return full;
}

HTTPResponsePtr HTTPConnection::httpResponseForMethodURI(const std::string&,
                                                         const std::optional<std::string>& path) {
  auto filePath = filePathForURIAllowDirectory(path, false);
  struct stat info {};
  if (!filePath || ::stat(filePath->c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return nullptr;
  return fileResponseFor(*filePath, info, weak_from_this());
}

QueryParams HTTPConnection::parseParams(const std::string& query) {
  QueryParams params;
  std::string_view rest = query;
  while (true) {
    size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    size_t eq = piece.find('=');
    if (!piece.empty() && eq != std::string_view::npos && eq > 0) {
      auto key = percentDecode(piece.substr(0, eq));
      if (key) params[*key] = percentDecode(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return params;
}

std::optional<QueryParams> HTTPConnection::parseGetParams() {
  if (!request_ || !request_->isHeaderComplete() || !request_->url() || !request_->url()->query)
    return std::nullopt;
  return parseParams(*request_->url()->query);
}

}  // namespace qv
