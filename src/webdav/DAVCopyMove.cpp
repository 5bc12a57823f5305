#include <optional>
#include <string>

#include "platform/Log.h"
#include "support/Path.h"
#include "support/Url.h"
#include "webdav/DAVFileOps.h"
#include "webdav/DAVResponse.h"
#include "webdav/Destination.h"
#include "webdav/NameNormalization.h"
#include "webdav/RunJournal.h"

#define QV_LOG_LEVEL Warn

namespace qv {
namespace {

// The file-system path named by the "Destination" header: its path joined
// below the root and standardised. Absent when a header is missing or the
// URL does not qualify.
std::optional<std::string> destinationPath(const HeaderFields& headers, const std::string& rootPath,
                                           bool secure) {
  std::optional<std::string> destination = headers.get("Destination");
  std::optional<std::string> host = headers.get("Host");
  if (!destination || !host) return std::nullopt;
  std::optional<std::string> decoded = destinationUrlPath(*destination, *host, secure);
  if (!decoded) return std::nullopt;
  std::string path = existingNormalizationOf(joinStandardizedPath(rootPath, *decoded), rootPath);
  // An item this process is still building is not for clients to replace.
  if (RunJournal::shared().isUnfinished(path)) return std::nullopt;
  return path;
}

}  // namespace

bool DAVResponse::handleCopyOrMove(const Request& request) {
  // A Destination with a fragment, a space or a bad escape is refused before
  // anything is looked at, rather than cut down to some other name.
  if (std::optional<std::string> field = request.headers.get("Destination")) {
    std::optional<RequestTargetForm> form = requestTargetForm(*field);
    if (form != RequestTargetForm::Origin && form != RequestTargetForm::Absolute) {
      QV_LOG_ERROR("Malformed destination \"{}\"", *field);
      status_ = 400;
      return true;
    }
  }
  bool isMove = request.method == "MOVE";
  // A copy without "Depth" is a deep one (RFC 4918 9.8.3); depth 0 copies a
  // folder without its members and a file as it is.
  bool withMembers = true;
  if (!isMove) {
    std::string depth = request.headers.get("Depth").value_or("infinity");
    if (depth == "0") {
      withMembers = false;
    } else if (depth != "infinity") {
      QV_LOG_ERROR("Unsupported DAV depth \"{}\"", depth);
      return false;
    }
  }

  const std::string& source = request.fullPath;
  if (!request.contained || !itemExists(source)) return false;

  std::optional<std::string> destination =
      destinationPath(request.headers, request.rootPath, request.secure);
  // The root itself is no destination: replacing it would swap out the whole
  // shared folder.
  if (!destination || !isPathBelow(*destination, request.rootPath)) return false;

  if (!isFolder(parentPath(*destination))) {
    QV_LOG_ERROR("Invalid destination path \"{}\"", *destination);
    status_ = 409;
    return true;
  }

  bool existed = itemExistsNoFollow(*destination);
  if (existed && request.headers.get("Overwrite") == "F") {
    QV_LOG_ERROR("Pre-existing destination path \"{}\"", *destination);
    status_ = 412;
    return true;
  }

  // An item cannot be copied or moved onto itself or into its own subtree
  // (a copy would never end); such a request fails like any other.
  bool intoItself = *destination == source || isPathBelow(*destination, source);
  bool done = !intoItself && (isMove ? moveItem(source, *destination, existed)
                                     : copyItem(source, *destination, existed, withMembers));
  if (!done) {
    if (isMove) {
      QV_LOG_ERROR("Failed moving \"{}\" to \"{}\"", source, *destination);
    } else {
      QV_LOG_ERROR("Failed copying \"{}\" to \"{}\"", source, *destination);
    }
    status_ = 403;
    return true;
  }
  status_ = existed ? 204 : 201;
  return true;
}

}  // namespace qv
