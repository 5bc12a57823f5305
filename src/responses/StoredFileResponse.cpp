#include "responses/StoredFileResponse.h"

#include <fcntl.h>

#include "platform/Log.h"

#define QV_LOG_LEVEL Warn

namespace qv {

long StoredFileResponse::openDescriptorCount() {
  return FileHandle::openCount();
}

bool StoredFileResponse::initWithFile(const std::string& path,
                                      std::optional<FileAttributes> attributes,
                                      ResponseSinkRef connection) {
  if (path.empty()) {
    QV_LOG_WARN("StoredFileResponse: Init failed - empty file path");
    return false;
  }
  if (!attributes) attributes = fileAttributesAtPath(path);
  if (!attributes) {
    QV_LOG_WARN("StoredFileResponse: Init failed - Unable to get file attributes. filePath: {}",
                path);
    return false;
  }
  connection_ = std::move(connection);
  filePath_ = path;
  fileLength_ = attributes->size;
  validators_ = attributes->validators();
  return true;
}

const HeaderFields& StoredFileResponse::httpHeaders() {
  fields_ = fileReplyHeaders(validators_, contentType_);
  return fields_;
}

void StoredFileResponse::abort() {
  aborted_.store(true);  // before the connection hears of it
  if (auto connection = connection_.lock()) connection->responseDidAbort(shared_from_this());
}

bool StoredFileResponse::openFileIfNeeded() {
  if (aborted_.load()) return false;
  if (file_) return true;
  // Not blocking: what is shared may be a named pipe or a device, whose open
  // would otherwise wait for a writer on the connection's thread.
  file_ = FileHandle::open(filePath_, O_RDONLY | O_NONBLOCK);
  if (!file_) {
    QV_LOG_ERROR("StoredFileResponse[{}]: Unable to open file. filePath: {}", fmt::ptr(this),
                 filePath_);
    abort();
    return false;
  }
  return true;
}

FileHandlePtr StoredFileResponse::bodyFile() {
  if (!openFileIfNeeded()) return nullptr;
  return file_;
}

}  // namespace qv
