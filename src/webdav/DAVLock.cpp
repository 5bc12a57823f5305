#include <optional>
#include <string>

#include "platform/Log.h"
#include "platform/Uuid.h"
#include "webdav/DAVFileOps.h"
#include "webdav/DAVResponse.h"
#include "webdav/DAVXml.h"

namespace {
constexpr qv::LogLevel kLogLevel = qv::LogLevel::Warn;
constexpr int kLogContext = qv::kLogContextServer;
}  // namespace

namespace qv {
namespace {

struct LockRequest {
  std::optional<std::string> depth;
  std::optional<std::string> scope;
  std::optional<std::string> type;
  std::optional<std::string> owner;
  std::optional<std::string> token;
};

// The local name of the first child of the element `name` below `parent`.
std::optional<std::string> firstChildName(xmlNode* parent, const char* name) {
  xmlNode* element = XMLChildWithName(parent->children, name);
  if (element == nullptr || element->children == nullptr || element->children->name == nullptr) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(element->children->name));
}

void readLockInfo(const Data& body, xmlDoc* document, LockRequest& lock) {
  xmlNode* lockinfo = XMLChildWithName(document->children, "lockinfo");
  if (lockinfo == nullptr) {
    QV_LOG_WARN("HTTP Server: Invalid DAV properties\n{}", body.str());
    return;
  }
  lock.scope = firstChildName(lockinfo, "lockscope");
  lock.type = firstChildName(lockinfo, "locktype");
  xmlNode* owner = XMLChildWithName(lockinfo->children, "owner");
  xmlNode* href = owner ? XMLChildWithName(owner->children, "href") : nullptr;
  if (href != nullptr) lock.owner = XMLTextOfNode(href->children);
}

// Trims every leading and trailing character that is one of "(<>)".
std::string tokenFromIfHeader(const std::string& value) {
  constexpr const char* kBrackets = "(<>)";
  size_t first = value.find_first_not_of(kBrackets);
  if (first == std::string::npos) return "";
  size_t last = value.find_last_not_of(kBrackets);
  return value.substr(first, last - first + 1);
}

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
  if (XMLDocumentPtr document = parseXMLBody(request.body)) {
    readLockInfo(*request.body, document.get(), lock);
  } else if (std::optional<std::string> ifHeader = request.headers.get("If")) {
    // No body but a token: the client refreshes a lock it holds.
    lock.scope = "exclusive";
    lock.type = "write";
    lock.depth = "0";
    lock.token = tokenFromIfHeader(*ifHeader);
  }

  bool granted = lock.scope == "exclusive" && lock.type == "write" && lock.depth == "0" &&
                 (itemExists(request.fullPath) || writeFileAtomically(request.fullPath, Data()));
  if (!granted) {
    QV_LOG_ERROR("Locking request \"{}/{}/{}\" for \"{}\" is not allowed",
                 lock.scope.value_or("(null)"), lock.type.value_or("(null)"),
                 lock.depth.value_or("(null)"), request.resourcePath);
    status_ = 403;
    return true;
  }

  if (!lock.token) lock.token = "urn:uuid:" + uuidString();
  // Without a "Host" header the lock root is given as an absolute path.
  std::optional<std::string> host = request.headers.get("Host");
  std::string lockRoot = (host ? "http://" + *host : std::string()) + "/" + request.resourcePath;
  setXMLBody(lockDiscoveryDocument(lock, request.headers.get("Timeout"), lockRoot));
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
