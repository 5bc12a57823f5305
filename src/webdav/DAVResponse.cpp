#include "webdav/DAVResponse.h"

#include <algorithm>

#include "support/Path.h"
#include "webdav/DAVMethods.h"

namespace qv {

std::shared_ptr<DAVResponse> DAVResponse::create(const std::string& method,
                                                 const HeaderFields& headers,
                                                 const std::optional<Data>& bodyData,
                                                 const std::string& resourcePath,
                                                 const std::string& rootPath, bool secure) {
  std::string root = joinStandardizedPath(rootPath, "");
  std::string fullPath = joinStandardizedPath(root, resourcePath);
  // The connection's mapping has already confined the resource to the root;
  // this guards the handlers against a caller that has not.
  bool contained = isPathInsideRoot(fullPath, root);
  Request request{method, headers, bodyData, resourcePath, root, fullPath, contained, secure};

  std::shared_ptr<DAVResponse> response(new DAVResponse());
  bool answered = true;
  if (method == "OPTIONS") {
    answered = response->handleOptions(request);
  } else if (method == "PROPFIND") {
    answered = response->handlePropfind(request);
  } else if (method == "PROPPATCH") {
    answered = response->handleProppatch(request);
  } else if (method == "MKCOL") {
    answered = response->handleMkcol(request);
  } else if (method == "MOVE" || method == "COPY") {
    answered = response->handleCopyOrMove(request);
  } else if (method == "LOCK") {
    answered = response->handleLock(request);
  } else if (method == "UNLOCK") {
    answered = response->handleUnlock(request);
  }
  return answered ? response : nullptr;
}

std::optional<Data> DAVResponse::readDataOfLength(uint64_t length) {
  if (!data_) return std::nullopt;
  uint64_t count = std::min<uint64_t>(length, data_->size() - offset_);
  Data piece = data_->slice(offset_, count);  // a view of the one buffer, not a copy
  offset_ += count;
  return piece;
}

void DAVResponse::setXMLBody(std::string document) {
  headers_.set("Content-Type", "application/xml; charset=\"utf-8\"");
  data_ = Data::fromString(std::move(document));
}

bool DAVResponse::handleOptions(const Request& request) {
  std::optional<std::string> userAgent = request.headers.get("User-Agent");
  // Locking is offered only to the clients that need it to write: the
  // operating systems' own file-system clients.
  bool offersLocking = userAgent && (userAgent->starts_with("WebDAVFS/") ||
                                     userAgent->starts_with("Microsoft-WebDAV-MiniRedir"));
  // Partial updates are offered in both forms clients look for: PATCH with
  // X-Update-Range, and PUT with Content-Range.
  headers_.set("DAV", std::string(offersLocking ? "1, 2" : "1") +
                          ", sabredav-partialupdate, <http://apache.org/dav/propset/fs/1>");
  headers_.set("Allow", allowedDAVMethods());
  // Windows' own clients look for this before they write.
  headers_.set("MS-Author-Via", "DAV");
  return true;
}

}  // namespace qv
