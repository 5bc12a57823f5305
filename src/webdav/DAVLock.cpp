#include <optional>
#include <string>
#include <string_view>

#include "platform/Log.h"
#include "platform/Uuid.h"
#include "support/Url.h"
#include "webdav/DAVFileOps.h"
#include "webdav/DAVIfHeader.h"
#include "webdav/DAVLockCreatedFiles.h"
#include "webdav/DAVResponse.h"
#include "webdav/DAVXml.h"
#include "webdav/LockInfo.h"
#include "webdav/LockTimeout.h"

#define QV_LOG_LEVEL Warn

namespace qv {
namespace {

struct LockRequest {
  std::optional<std::string> depth;
  std::optional<std::string> scope;
  std::optional<std::string> type;
  std::optional<std::string> owner;
  std::optional<std::string> token;
};

std::string lockDiscoveryDocument(const LockRequest& lock,
                                  const std::optional<std::string>& timeout,
                                  const std::string& lockRoot) {
  // Every value came from the client: escape it, so the reply stays
  // well-formed whatever it holds.
  std::string document = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";
  document += "<D:prop xmlns:D=\"DAV:\">\n";
  document += "<D:lockdiscovery>\n<D:activelock>\n";
  document += "<D:locktype><D:" + XMLEscaped(*lock.type) + "/></D:locktype>\n";
  document += "<D:lockscope><D:" + XMLEscaped(*lock.scope) + "/></D:lockscope>\n";
  document += "<D:depth>" + XMLEscaped(*lock.depth) + "</D:depth>\n";
  if (lock.owner)
    document += "<D:owner><D:href>" + XMLEscaped(*lock.owner) + "</D:href></D:owner>\n";
  if (timeout) document += "<D:timeout>" + XMLEscaped(*timeout) + "</D:timeout>\n";
  document += "<D:locktoken><D:href>" + XMLEscaped(*lock.token) + "</D:href></D:locktoken>\n";
  document += "<D:lockroot><D:href>" + XMLEscaped(lockRoot) + "</D:href></D:lockroot>\n";
  document += "</D:activelock>\n</D:lockdiscovery>\n";
  document += "</D:prop>";
  return document;
}

}  // namespace

bool DAVResponse::handleLock(const Request& request) {
  if (!request.contained) return false;

  LockRequest lock;
  lock.depth = request.headers.get("Depth");
  if (std::optional<LockInfo> info = parseLockInfo(request.body)) {
    if (!info->hasLockInfo)
      QV_LOG_WARN("HTTP Server: Invalid DAV properties\n{}", request.body->str());
    lock.scope = std::move(info->scope);
    lock.type = std::move(info->type);
    lock.owner = std::move(info->owner);
  } else if (std::optional<std::string> ifHeader = request.headers.get("If")) {
    std::optional<IfHeader> conditions = parseIfHeader(*ifHeader);
    if (!conditions) {
      QV_LOG_ERROR("Invalid If header \"{}\"", *ifHeader);
      status_ = 400;
      return true;
    }
    // No body but a token: the client refreshes a lock it holds.
    if (std::optional<std::string> token = conditions->firstStateToken()) {
      lock.scope = "exclusive";
      lock.type = "write";
      lock.depth = "0";
      lock.token = std::move(token);
    }
  }

  // A lock of a file covers that file whatever the depth asked for (none
  // means infinity). A missing resource becomes an empty file. On a folder
  // only depth 0 is granted.
  bool folder = isFolder(request.fullPath);
  if (!folder && (!lock.depth || *lock.depth == "infinity")) lock.depth = "0";

  bool grantable = lock.scope == "exclusive" && lock.type == "write" && lock.depth == "0";
  bool created = false;
  if (grantable && !itemExists(request.fullPath)) {
    created = writeFileAtomically(request.fullPath, Data());
    grantable = created;
  }
  if (!grantable) {
    QV_LOG_ERROR("Locking request \"{}/{}/{}\" for \"{}\" is not allowed",
                 lock.scope.value_or("(null)"), lock.type.value_or("(null)"),
                 lock.depth.value_or("(null)"), request.resourcePath);
    status_ = 403;
    return true;
  }

  if (!lock.token) lock.token = "urn:uuid:" + uuidString();
  if (created) LockCreatedFiles::shared().record(request.fullPath, *lock.token);
  // Escaped like the hrefs of a listing, under the scheme the request came
  // by. Without a "Host" header the lock root is given as an absolute path.
  std::optional<std::string> host = request.headers.get("Host");
  std::string origin = host ? (request.secure ? "https://" : "http://") + *host : std::string();
  std::string lockRoot = origin + percentEncodePath("/" + request.resourcePath);
  std::optional<std::string> timeoutField = request.headers.get("Timeout");
  std::optional<std::string> timeout =
      timeoutField ? grantedLockTimeout(*timeoutField) : std::nullopt;
  setXMLBody(lockDiscoveryDocument(lock, timeout, lockRoot));
  // Clients (neon-based ones among them) refuse a granted lock whose token
  // does not also come in this header.
  headers_.set("Lock-Token", "<" + *lock.token + ">");
  status_ = 200;
  return true;
}

bool DAVResponse::handleUnlock(const Request& request) {
  if (!request.contained || !itemExists(request.fullPath)) return false;
  status_ = request.headers.has("Lock-Token") ? 204 : 400;
  return true;
}

}  // namespace qv
