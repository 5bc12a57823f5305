#include <sys/stat.h>

#include "platform/Log.h"
#include "support/Path.h"
#include "webdav/DAVFileOps.h"
#include "webdav/DAVMethods.h"
#include "webdav/DAVResponse.h"

#define QV_LOG_LEVEL Warn

namespace qv {

bool DAVResponse::handleMkcol(const Request& request) {
  if (!request.contained) return false;
  if (!itemExists(parentPath(request.fullPath))) {
    QV_LOG_ERROR("Missing intermediate collection(s) at \"{}\"", request.fullPath);
    status_ = 409;
  } else if (::mkdir(request.fullPath.c_str(), 0777) != 0) {
    // An item of any kind already there, a parent that is not a folder, or
    // no permission.
    QV_LOG_ERROR("Failed creating collection at \"{}\"", request.fullPath);
    status_ = 405;
    headers_.set("Allow", allowedDAVMethods("MKCOL"));
  } else {
    status_ = 201;  // RFC 4918 9.3.1: clients check for Created
  }
  // A request body is ignored.
  return true;
}

}  // namespace qv
