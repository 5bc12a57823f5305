#include "responses/HTTPFileResponse.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/Log.h"
#include "responses/FileAttributes.h"
#include "responses/ResponseSink.h"

#define QV_LOG_LEVEL Warn

namespace qv {
namespace {

std::string resolveSymlinks(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved)) return resolved;
  return path;
}
}  // namespace

long HTTPFileResponse::openDescriptorCount() {
  return FileHandle::openCount();
}

std::shared_ptr<HTTPFileResponse> HTTPFileResponse::create(const std::string& path,
                                                           ResponseSinkRef connection) {
  auto response = std::shared_ptr<HTTPFileResponse>(new HTTPFileResponse());
  response->connection_ = std::move(connection);
  response->filePath_ = resolveSymlinks(path);
  if (response->filePath_.empty()) {
    QV_LOG_WARN("HTTPFileResponse: Init failed - Nil filePath");
    return nullptr;
  }
  auto attributes = fileAttributesAtPath(response->filePath_);
  if (!attributes) {
    QV_LOG_WARN("HTTPFileResponse: Init failed - Unable to get file attributes. filePath: {}",
                response->filePath_);
    return nullptr;
  }
  response->fileLength_ = attributes->size;
  response->validators_ = attributes->validators();
  return response;
}

std::shared_ptr<HTTPFileResponse> HTTPFileResponse::createWithAttributes(
    const std::string& path, FileAttributes attributes, ResponseSinkRef connection) {
  if (path.empty()) return nullptr;
  auto response = std::shared_ptr<HTTPFileResponse>(new HTTPFileResponse());
  response->connection_ = std::move(connection);
  response->filePath_ = path;
  response->fileLength_ = attributes.size;
  response->validators_ = attributes.validators();
  return response;
}

const HeaderFields& HTTPFileResponse::httpHeaders() {
  fields_ = fileReplyHeaders(validators_, contentType_);
  return fields_;
}

HTTPFileResponse::~HTTPFileResponse() = default;

void HTTPFileResponse::abort() {
  if (auto connection = connection_.lock()) connection->responseDidAbort(shared_from_this());
  aborted_ = true;
}

bool HTTPFileResponse::openFileIfNeeded() {
  if (aborted_) return false;
  if (file_) return true;
  file_ = FileHandle::open(filePath_, O_RDONLY);
  if (!file_) {
    QV_LOG_ERROR("HTTPFileResponse[{}]: Unable to open file. filePath: {}", fmt::ptr(this),
                 filePath_);
    abort();
    return false;
  }
  return true;
}

FileHandlePtr HTTPFileResponse::bodyFile() {
  if (!openFileIfNeeded()) return nullptr;
  return file_;
}

void HTTPFileResponse::setOffset(uint64_t offset) {
  if (!openFileIfNeeded()) return;
  fileOffset_ = offset;
  if (::lseek(file_->fd(), static_cast<off_t>(offset), SEEK_SET) == -1) {
    QV_LOG_ERROR("HTTPFileResponse[{}]: lseek failed - errno({}) filePath({})", fmt::ptr(this),
                 errno, filePath_);
    abort();
  }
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
  ssize_t result = ::read(file_->fd(), buffer.get(), bytesToRead);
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
