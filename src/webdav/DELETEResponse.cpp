#include "webdav/DELETEResponse.h"

#include "platform/Log.h"
#include "webdav/DAVFileOps.h"

#define QV_LOG_LEVEL Warn

namespace qv {

DELETEResponse::DELETEResponse(const std::string& filePath) {
  // Only the document root maps to a path ending in "/": removing it would
  // delete the whole shared folder and leave the server serving nothing.
  if (!filePath.empty() && filePath.back() == '/') {
    QV_LOG_ERROR("Failed deleting \"{}\"", filePath);
    status_ = 403;
    return;
  }
  // A symbolic link whose target is missing is removed like any other item.
  if (!removeItem(filePath)) {
    QV_LOG_ERROR("Failed deleting \"{}\"", filePath);
    status_ = 404;
    return;
  }
  status_ = 204;  // clients check for No Content (RFC 9110 9.3.5)
}

}  // namespace qv
