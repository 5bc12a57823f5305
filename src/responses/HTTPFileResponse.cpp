#include "responses/HTTPFileResponse.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/Log.h"

#define QV_LOG_LEVEL Warn

namespace qv {

std::shared_ptr<HTTPFileResponse> HTTPFileResponse::create(
    const std::string& path, ResponseSinkRef connection, std::optional<FileAttributes> attributes) {
  auto response = std::shared_ptr<HTTPFileResponse>(new HTTPFileResponse());
  if (!response->initWithFile(path, std::move(attributes), std::move(connection))) return nullptr;
  return response;
}

void HTTPFileResponse::setOffset(uint64_t offset) {
  if (!openFileIfNeeded()) return;
  fileOffset_ = offset;  // reads are positioned: nothing to seek
}

std::optional<Data> HTTPFileResponse::readDataOfLength(uint64_t length) {
  if (!openFileIfNeeded()) return std::nullopt;
  uint64_t bytesToRead = std::min(length, fileLength_ - fileOffset_);
  // Read straight into the buffer that is handed on: the socket keeps it
  // while it writes, so there is no second copy.
  std::shared_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bytesToRead ? bytesToRead : 1]);
  if (!buffer) {
    QV_LOG_ERROR("HTTPFileResponse[{}]: Unable to allocate buffer", fmt::ptr(this));
    abort();
    return std::nullopt;
  }
  ssize_t result = ::pread(file_->fd(), buffer.get(), bytesToRead, static_cast<off_t>(fileOffset_));
  if (result < 0) {
    QV_LOG_ERROR("HTTPFileResponse: Error({}) reading file({})", errno, filePath_);
    abort();
    return std::nullopt;
  }
  if (result == 0) {
    QV_LOG_ERROR("HTTPFileResponse: Read EOF on file({})", filePath_);
    abort();
    return std::nullopt;
  }
  fileOffset_ += static_cast<uint64_t>(result);
  const uint8_t* bytes = buffer.get();
  return Data::view(std::move(buffer), bytes, static_cast<size_t>(result));
}

}  // namespace qv
