#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/Log.h"
#include "support/Url.h"
#include "webdav/DAVDates.h"
#include "webdav/DAVFileOps.h"
#include "webdav/DAVResponse.h"
#include "webdav/DAVTemporaryItems.h"
#include "webdav/DAVXml.h"
#include "webdav/RunJournal.h"

namespace {
constexpr qv::LogLevel kLogLevel = qv::LogLevel::Warn;
constexpr int kLogContext = qv::kLogContextServer;
}  // namespace

namespace qv {
namespace {

// The four properties a listing can carry.
enum PropertyFlag : unsigned {
  kResourceType = 1,
  kCreationDate = 2,
  kLastModified = 4,
  kContentLength = 8,
  kAllProperties = 15,
};

unsigned flagForPropertyName(const xmlChar* name) {
  static const struct {
    const char* name;
    PropertyFlag flag;
  } kProperties[] = {{"resourcetype", kResourceType},
                     {"creationdate", kCreationDate},
                     {"getlastmodified", kLastModified},
                     {"getcontentlength", kContentLength}};
  for (const auto& property : kProperties) {
    if (name != nullptr && xmlStrcmp(name, reinterpret_cast<const xmlChar*>(property.name)) == 0) {
      return property.flag;
    }
  }
  return 0;
}

// The properties a PROPFIND body asks for; empty when it names none of the
// four (or is absent, malformed, or asks for all properties).
unsigned requestedProperties(const std::optional<Data>& body) {
  XMLDocumentPtr document = parseXMLBody(body);
  if (!document) return 0;
  unsigned flags = 0;
  xmlNode* propfind = XMLChildWithName(document->children, "propfind");
  xmlNode* prop = propfind ? XMLChildWithName(propfind->children, "prop") : nullptr;
  if (prop != nullptr) {
    for (xmlNode* node = prop->children; node != nullptr; node = node->next) {
      unsigned flag = flagForPropertyName(node->name);
      if (flag == 0) {
        QV_LOG_WARN("Unknown DAV property requested \"{}\"",
                    node->name ? reinterpret_cast<const char*>(node->name) : "");
      }
      flags |= flag;
    }
  } else {
    QV_LOG_WARN("HTTP Server: Invalid DAV properties\n{}", body->str());
  }
  return flags;
}

// Appends one response element for the item `name` in the folder open as
// `folder` (AT_FDCWD with a whole path for the listed item itself), listed
// under the already escaped `encodedHref`. The item's own attributes are
// used: a symbolic link is described as a link, not as its target. Written
// in place: a listing of a large folder is thousands of these.
void addPropertyResponse(int folder, const char* name, std::string_view encodedHref,
                         unsigned properties, std::string& document) {
  struct statx info {};
  bool haveAttributes = statx(folder, name, AT_SYMLINK_NOFOLLOW,
                              STATX_TYPE | STATX_MTIME | STATX_BTIME | STATX_SIZE, &info) == 0;
  bool isFolder = haveAttributes && S_ISDIR(info.stx_mode);

  document += "<D:response><D:href>";
  document += encodedHref;
  document += "</D:href><D:propstat><D:prop>";
  if (properties & kResourceType) {
    document += isFolder ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
  }
  if ((properties & kCreationDate) && haveAttributes && (info.stx_mask & STATX_BTIME)) {
    document += "<D:creationdate>";
    appendCreationDate(document, info.stx_btime.tv_sec);
    document += "</D:creationdate>";
  }
  if ((properties & kLastModified) && haveAttributes && (info.stx_mask & STATX_MTIME)) {
    document += "<D:getlastmodified>";
    appendLastModifiedDate(document, info.stx_mtime.tv_sec);
    document += "</D:getlastmodified>";
  }
  if ((properties & kContentLength) && haveAttributes && !isFolder &&
      (info.stx_mask & STATX_SIZE)) {
    char digits[24];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, info.stx_size);
    document += "<D:getcontentlength>";
    document.append(digits, error == std::errc() ? end : digits);
    document += "</D:getcontentlength>";
  }
  document += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n";
}

// Bytes of one listed item's element besides its href, with every property.
constexpr size_t kResponseSizeEstimate = 400;

struct DirectoryCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};

}  // namespace

bool DAVResponse::handlePropfind(const Request& request) {
  // No "Depth" means infinity (RFC 4918 9.1). For a file depth makes no
  // difference; a folder is not listed to the bottom, and the refusal says so
  // in a way clients understand, so they fall back to depth 1.
  std::string depth = request.headers.get("Depth").value_or("infinity");
  if (depth != "0" && depth != "1" && depth != "infinity") {
    QV_LOG_ERROR("Unsupported DAV depth \"{}\"", depth);
    return false;
  }

  unsigned properties = requestedProperties(request.body);
  if (properties == 0) properties = kAllProperties;

  if (!request.contained || !itemExists(request.fullPath)) return false;
  if (depth == "infinity") {
    if (isFolder(request.fullPath)) {
      setXMLBody(
          "<?xml version=\"1.0\" encoding=\"utf-8\" ?>"
          "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>");
      status_ = 403;
      return true;
    }
    depth = "0";
  }

  std::string document = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";
  document += "<D:multistatus xmlns:D=\"DAV:\">\n";
  std::string hrefPath = request.resourcePath;
  if (!hrefPath.starts_with('/')) hrefPath.insert(0, "/");
  std::string href = percentEncodePath(hrefPath);
  addPropertyResponse(AT_FDCWD, request.fullPath.c_str(), href, properties, document);

  if (depth == "1") {
    if (!href.ends_with('/')) href += '/';
    size_t folderHrefLength = href.size();
    // Immediate children only, in the order the file system yields them.
    std::unique_ptr<DIR, DirectoryCloser> directory(opendir(request.fullPath.c_str()));
    std::vector<std::string> names;
    size_t nameBytes = 0;
    std::string folder = request.fullPath;
    if (!folder.ends_with('/')) folder += '/';
    while (directory) {
      struct dirent* entry = readdir(directory.get());
      if (entry == nullptr) break;
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Items this process is still building are nobody's business yet.
      if (isServerTemporaryName(name) &&
          RunJournal::shared().isUnfinished(folder + std::string(name)))
        continue;
      names.emplace_back(name);
      nameBytes += name.size();
    }
    // Room for the whole listing at once: growing a large document step by
    // step copies it several times, into fresh pages that each fault in.
    // Reserved pages never written cost nothing.
    document.reserve(document.size() + names.size() * (kResponseSizeEstimate + href.size()) +
                     3 * nameBytes);
    for (const std::string& name : names) {
      href.resize(folderHrefLength);
      appendPercentEncodedPath(href, name);
      // Looked up inside the open folder rather than by the whole path.
      addPropertyResponse(dirfd(directory.get()), name.c_str(), href, properties, document);
    }
  }

  document += "</D:multistatus>";
  setXMLBody(std::move(document));
  status_ = 207;
  return true;
}

}  // namespace qv
