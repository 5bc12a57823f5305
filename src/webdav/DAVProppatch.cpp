#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "support/HttpDate.h"
#include "support/Url.h"
#include "webdav/DAVFileOps.h"
#include "webdav/DAVResponse.h"
#include "webdav/DAVXml.h"

namespace {
constexpr qv::LogLevel kLogLevel = qv::LogLevel::Warn;
constexpr int kLogContext = qv::kLogContextServer;
}  // namespace

namespace qv {
namespace {

constexpr const char* kMicrosoftNamespace = "urn:schemas-microsoft-com:";

// One property named in a "set" or "remove" instruction.
struct PropertyChange {
  std::string name;
  std::string ns;  // namespace URI, empty for none
  bool set = false;
  std::optional<std::string> value;
};

// The property changes of a "propertyupdate" document in document order;
// absent when the body is no such document.
std::optional<std::vector<PropertyChange>> propertyChanges(const std::optional<Data>& body) {
  XMLDocumentPtr document = parseXMLBody(body);
  xmlNode* update = document ? XMLChildWithName(document->children, "propertyupdate") : nullptr;
  if (update == nullptr) return std::nullopt;
  std::vector<PropertyChange> changes;
  for (xmlNode* instruction = update->children; instruction; instruction = instruction->next) {
    if (instruction->type != XML_ELEMENT_NODE) continue;
    bool set = xmlStrcmp(instruction->name, reinterpret_cast<const xmlChar*>("set")) == 0;
    bool remove = xmlStrcmp(instruction->name, reinterpret_cast<const xmlChar*>("remove")) == 0;
    if (!set && !remove) continue;
    xmlNode* prop = XMLChildWithName(instruction->children, "prop");
    for (xmlNode* node = prop ? prop->children : nullptr; node; node = node->next) {
      if (node->type != XML_ELEMENT_NODE) continue;
      PropertyChange change;
      change.name = reinterpret_cast<const char*>(node->name);
      if (node->ns && node->ns->href) change.ns = reinterpret_cast<const char*>(node->ns->href);
      change.set = set;
      change.value = XMLTextOfNode(node->children);
      changes.push_back(std::move(change));
    }
  }
  return changes;
}

// The modification time is the one property a client may set: Windows sets it
// as Win32LastModifiedTime after copying a file, others as getlastmodified.
bool isModificationTime(const PropertyChange& change) {
  return (change.name == "Win32LastModifiedTime" && change.ns == kMicrosoftNamespace) ||
         (change.name == "getlastmodified" && change.ns == "DAV:");
}

std::string propertyElement(const PropertyChange& change) {
  if (change.ns == "DAV:") return "<D:" + change.name + "/>";
  // Element names come from the parsed document and are valid XML names.
  return "<P:" + change.name + " xmlns:P=\"" + XMLEscaped(change.ns) + "\"/>";
}

const char* statusLine(int status) {
  switch (status) {
    case 200:
      return "HTTP/1.1 200 OK";
    case 403:
      return "HTTP/1.1 403 Forbidden";
    case 409:
      return "HTTP/1.1 409 Conflict";
    default:
      return "HTTP/1.1 500 Internal Server Error";
  }
}

}  // namespace

bool DAVResponse::handleProppatch(const Request& request) {
  if (!request.contained || !itemExists(request.fullPath)) return false;
  std::optional<std::vector<PropertyChange>> changes = propertyChanges(request.body);
  if (!changes) {
    QV_LOG_WARN("HTTP Server: Invalid DAV properties\n{}",
                request.body ? request.body->str() : std::string());
    status_ = 400;
    return true;
  }

  // Decide each property; the last modification time given wins.
  std::vector<int> statuses;
  std::optional<time_t> modificationTime;
  for (const PropertyChange& change : *changes) {
    int status = 403;  // nothing else can be written or removed
    if (change.set && isModificationTime(change)) {
      std::optional<time_t> time = change.value ? parseHttpDate(*change.value) : std::nullopt;
      status = time ? 200 : 409;  // 409: a value that is no date
      if (time) modificationTime = time;
    }
    statuses.push_back(status);
  }
  if (modificationTime) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {*modificationTime, 0}};
    if (utimensat(AT_FDCWD, request.fullPath.c_str(), times, 0) != 0) {
      int refused = errno == EACCES || errno == EPERM ? 403 : 500;
      QV_LOG_ERROR("Failed setting the modification time of \"{}\" (errno {})", request.fullPath,
                   errno);
      for (int& status : statuses) {
        if (status == 200) status = refused;
      }
    }
  }

  // One propstat per status, its properties in request order.
  std::map<int, std::string> byStatus;
  for (size_t i = 0; i < changes->size(); ++i) {
    byStatus[statuses[i]] += propertyElement((*changes)[i]);
  }
  std::string document = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";
  document += "<D:multistatus xmlns:D=\"DAV:\">\n<D:response>";
  document += "<D:href>" + percentEncodePath("/" + request.resourcePath) + "</D:href>";
  for (const auto& [status, properties] : byStatus) {
    document += "<D:propstat><D:prop>" + properties + "</D:prop>";
    document += std::string("<D:status>") + statusLine(status) + "</D:status></D:propstat>";
  }
  document += "</D:response>\n</D:multistatus>";
  setXMLBody(std::move(document));
  status_ = 207;
  return true;
}

}  // namespace qv
