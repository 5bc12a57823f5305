#include "webdav/DELETEResponse.h"

#include "platform/Log.h"
#include "webdav/DAVFileOps.h"

namespace {
constexpr qv::LogLevel kLogLevel = qv::LogLevel::Warn;
constexpr int kLogContext = qv::kLogContextServer;
}  // namespace

namespace qv {

DELETEResponse::DELETEResponse(const std::string& filePath) {
  // Only the document root maps to a path ending in "/": removing it would
  // delete the whole shared folder and leave the server serving nothing.
  if (!filePath.empty() && filePath.back() == '/') {
    QV_LOG_ERROR("Failed deleting \"{}\"", filePath);
    status_ = 403;
    return;
  }
  // A symbolic link whose target is missing does not "exist", yet it is
  // removed: that case answers 204.
  bool existed = itemExists(filePath);
  if (!removeItem(filePath)) {
    QV_LOG_ERROR("Failed deleting \"{}\"", filePath);
    status_ = 404;
    return;
  }
  status_ = existed ? 200 : 204;
}

}  // namespace qv
