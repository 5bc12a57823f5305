#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>

#include <charconv>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/Log.h"
#include "support/EntityTag.h"
#include "support/FileAttributes.h"
#include "support/HttpDate.h"
#include "support/MediaTypes.h"
#include "support/Url.h"
#include "webdav/DAVDates.h"
#include "webdav/DAVFileOps.h"
#include "webdav/DAVResponse.h"
#include "webdav/DAVTemporaryItems.h"
#include "webdav/DAVXml.h"
#include "webdav/DeadProperties.h"
#include "webdav/PropfindRequest.h"
#include "webdav/RunJournal.h"

#define QV_LOG_LEVEL Warn

namespace qv {
namespace {

// The live properties: computed from the item whenever they are asked for.
enum class Live {
  ResourceType,
  CreationDate,
  LastModified,
  ContentLength,
  ContentType,
  ETag,
  SupportedLock,
  LockDiscovery,
  QuotaAvailable,
  QuotaUsed,
};

struct LiveProperty {
  const char* name;  // in the DAV: namespace
  Live which;
  bool inAllprop;  // the quota is reported only when asked for by name (RFC 4331)
};

constexpr LiveProperty kLiveProperties[] = {
    {"resourcetype", Live::ResourceType, true},
    {"creationdate", Live::CreationDate, true},
    {"getlastmodified", Live::LastModified, true},
    {"getcontentlength", Live::ContentLength, true},
    {"getcontenttype", Live::ContentType, true},
    {"getetag", Live::ETag, true},
    {"supportedlock", Live::SupportedLock, true},
    {"lockdiscovery", Live::LockDiscovery, true},
    {"quota-available-bytes", Live::QuotaAvailable, false},
    {"quota-used-bytes", Live::QuotaUsed, false},
};

// The live property of that name. A name without a namespace counts as the
// DAV: one: some clients never declare the namespace.
const LiveProperty* liveProperty(const PropertyName& name) {
  if (name.ns != "DAV:" && !name.ns.empty()) return nullptr;
  for (const LiveProperty& property : kLiveProperties) {
    if (name.local == property.name) return &property;
  }
  return nullptr;
}

// The properties a listing writes: what the body asks for, each name looked
// up once, not once for every listed item.
struct Selection {
  struct Wanted {
    PropertyName name;
    const LiveProperty* live;  // null for a dead property
  };
  PropfindRequest::Kind kind = PropfindRequest::AllProperties;
  std::vector<Wanted> names;  // for Named, and the "include" list
};

// Absent when the body is to be refused: not well-formed, or no "propfind".
std::optional<Selection> selectionOf(const std::optional<Data>& body) {
  std::optional<PropfindRequest> request = parsePropfindBody(body);
  if (!request) {
    QV_LOG_WARN("HTTP Server: Invalid DAV properties\n{}", body ? body->str() : std::string());
    return std::nullopt;
  }
  Selection selection;
  selection.kind = request->kind;
  for (PropertyName& name : request->names) {
    const LiveProperty* live = liveProperty(name);
    selection.names.push_back({std::move(name), live});
  }
  return selection;
}

struct ItemAttributes {
  bool known = false;
  bool isFolder = false;
  FileAttributes info;
};

// The item's own attributes: a symbolic link is described as a link, not as
// its target, except that a link to a file is described as that file, as a
// GET through it serves the file.
ItemAttributes attributesOf(int folder, const char* name) {
  ItemAttributes item;
  std::optional<FileAttributes> info = fileAttributesIn(folder, name, FollowLinks::No);
  if (!info) return item;
  if (info->isLink()) {
    std::optional<FileAttributes> target = fileAttributesIn(folder, name, FollowLinks::Yes);
    if (target && target->isFile()) info = target;
  }
  item.known = true;
  item.isFolder = info->isFolder();
  item.info = *info;
  return item;
}

void appendNumber(std::string& document, uint64_t value) {
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  document.append(digits, error == std::errc() ? end : digits);
}

void appendElement(std::string& document, const char* name, std::string_view text) {
  document += "<D:";
  document += name;
  document += '>';
  document += text;
  document += "</D:";
  document += name;
  document += '>';
}

// One listed item: where it is and what the listing knows of it.
struct Item {
  int folder;                         // the folder open as a descriptor, or AT_FDCWD
  const char* name;                   // relative to `folder`, or a whole path
  const std::string& path;            // the whole path
  std::string_view encodedHref = {};  // escaped already
  ItemAttributes attributes;
  std::optional<struct statvfs> space = {};  // learnt when first needed
  // The item the request names, rather than a member of it. Its quota comes
  // with every property: clients ask for all of the share's root to learn
  // its free space (the npm "webdav" client's getQuota), and one statvfs per
  // listing costs nothing, unlike one per member.
  bool isTarget = false;
};

// The file system holding the item; absent when it cannot be learnt.
const struct statvfs* spaceOf(Item& item) {
  if (!item.space) {
    struct statvfs space {};
    if (statvfs(item.path.c_str(), &space) != 0) return nullptr;
    item.space = space;
  }
  return &*item.space;
}

// Whether the item has the live property; with `withValue`, appends it.
bool appendLiveProperty(Item& item, const LiveProperty& property, bool withValue,
                        std::string& document) {
  const ItemAttributes& attributes = item.attributes;
  bool isFile = attributes.known && !attributes.isFolder;
  const struct statvfs* space = nullptr;
  switch (property.which) {
    case Live::ResourceType:
      if (withValue) {
        document += attributes.isFolder ? "<D:resourcetype><D:collection/></D:resourcetype>"
                                        : "<D:resourcetype/>";
      }
      return true;
    case Live::CreationDate:
      if (!attributes.known || !attributes.info.created) return false;
      if (withValue) {
        document += "<D:creationdate>";
        appendCreationDate(document, *attributes.info.created);
        document += "</D:creationdate>";
      }
      return true;
    case Live::LastModified:
      // The very text of the "Last-Modified" a GET sends.
      if (!attributes.known) return false;
      if (withValue) {
        document += "<D:getlastmodified>";
        appendHttpDate(document, attributes.info.modified.tv_sec);
        document += "</D:getlastmodified>";
      }
      return true;
    case Live::ContentLength:
      if (!isFile) return false;
      if (withValue) {
        document += "<D:getcontentlength>";
        appendNumber(document, attributes.info.size);
        document += "</D:getcontentlength>";
      }
      return true;
    case Live::ContentType:
      // The "Content-Type" a GET sends: it follows the name.
      if (!isFile) return false;
      if (withValue) {
        appendElement(document, property.name,
                      XMLEscaped(MediaTypeTable::system().typeForPath(item.name)));
      }
      return true;
    case Live::ETag:
      // The "ETag" a GET sends; a folder's changes when its members do.
      if (!attributes.known) return false;
      // Made of hexadecimal digits, dashes and quotes: nothing to escape, and
      // quotes left as they are read the same to the plainest of parsers.
      if (withValue) appendElement(document, property.name, entityTagFor(attributes.info));
      return true;
    case Live::SupportedLock:
      // Exclusive write locks, on files alone.
      if (withValue) {
        document += isFile ? "<D:supportedlock><D:lockentry><D:lockscope><D:exclusive/>"
                             "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
                             "</D:supportedlock>"
                           : "<D:supportedlock/>";
      }
      return true;
    case Live::LockDiscovery:
      // No lock is recorded, so none is there to discover.
      if (withValue) document += "<D:lockdiscovery/>";
      return true;
    case Live::QuotaAvailable:
    case Live::QuotaUsed:
      // Of the file system that holds the folder.
      if (!attributes.isFolder) return false;
      if (!withValue) return true;
      if ((space = spaceOf(item)) == nullptr) return false;
      appendElement(document, property.name,
                    std::to_string(property.which == Live::QuotaAvailable
                                       ? static_cast<uint64_t>(space->f_bavail) * space->f_frsize
                                       : static_cast<uint64_t>(space->f_blocks - space->f_bfree) *
                                             space->f_frsize));
      return true;
  }
  return false;
}

// Appends one response element for the item, with the properties the
// selection asks for. Written in place: a listing of a large folder is
// thousands of these.
void addPropertyResponse(Item& item, const Selection& selection, std::string& document) {
  document += "<D:response><D:href>";
  document += item.encodedHref;
  document += "</D:href>";
  size_t propstatStart = document.size();
  document += "<D:propstat><D:prop>";
  size_t propertiesStart = document.size();
  std::string missing;
  switch (selection.kind) {
    case PropfindRequest::AllProperties:
    case PropfindRequest::Names: {
      bool withValues = selection.kind == PropfindRequest::AllProperties;
      bool withQuota = !withValues || item.isTarget;
      for (const LiveProperty& property : kLiveProperties) {
        if (!property.inAllprop && !withQuota) continue;
        if (withValues) {
          appendLiveProperty(item, property, true, document);
        } else if (appendLiveProperty(item, property, false, document)) {
          document += "<D:";
          document += property.name;
          document += "/>";
        }
      }
      for (auto& [name, value] : DeadProperties::all(item.path, withValues)) {
        document += withValues ? value : propertyNameElement(name);
      }
      for (const auto& [name, live] : selection.names) {  // "include"
        if (live && !live->inAllprop && !withQuota &&
            !appendLiveProperty(item, *live, true, document)) {
          missing += propertyNameElement(name);
        }
      }
      break;
    }
    case PropfindRequest::Named:
      for (const auto& [name, live] : selection.names) {
        bool found = false;
        if (live) {
          found = appendLiveProperty(item, *live, true, document);
        } else {
          int error = 0;
          std::optional<std::string> value = DeadProperties::read(item.path, name, error);
          if (value) document += *value;
          found = value.has_value();
        }
        if (!found) missing += propertyNameElement(name);
      }
      break;
  }
  if (document.size() == propertiesStart && !missing.empty()) {
    document.resize(propstatStart);  // nothing found: no empty propstat
  } else {
    document += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
  }
  if (!missing.empty()) {
    document += "<D:propstat><D:prop>";
    document += missing;
    document += "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>";
  }
  document += "</D:response>\n";
}

// Bytes of one listed item's element besides its href, with the usual
// properties.
constexpr size_t kResponseSizeEstimate = 700;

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

  std::optional<Selection> selection = selectionOf(request.body);
  if (!selection) {
    status_ = 400;
    return true;
  }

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
  Item listed{.folder = AT_FDCWD,
              .name = request.fullPath.c_str(),
              .path = request.fullPath,
              .attributes = attributesOf(AT_FDCWD, request.fullPath.c_str()),
              .isTarget = true};
  std::unique_ptr<DIR, DirectoryCloser> directory;
  if (depth == "1") directory.reset(opendir(request.fullPath.c_str()));
  // A folder's href ends in a separator, as its members' hrefs begin.
  if ((listed.attributes.isFolder || directory) && !href.ends_with('/')) href += '/';
  listed.encodedHref = href;
  addPropertyResponse(listed, *selection, document);

  if (directory) {
    size_t folderHrefLength = href.size();
    // Immediate children only, in the order the file system yields them.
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
    std::string path = folder;
    for (const std::string& name : names) {
      href.resize(folderHrefLength);
      appendPercentEncodedPath(href, name);
      // The whole path only for what needs one (extended attributes, the
      // quota); the attributes are looked up inside the open folder.
      path.resize(folder.size());
      path += name;
      Item member{.folder = dirfd(directory.get()),
                  .name = name.c_str(),
                  .path = path,
                  .attributes = attributesOf(dirfd(directory.get()), name.c_str())};
      if (member.attributes.isFolder) href += '/';
      member.encodedHref = href;
      addPropertyResponse(member, *selection, document);
    }
  }

  document += "</D:multistatus>";
  setXMLBody(std::move(document));
  status_ = 207;
  return true;
}

}  // namespace qv
