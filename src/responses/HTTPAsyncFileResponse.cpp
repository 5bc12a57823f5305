#include "responses/HTTPAsyncFileResponse.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Assert.h"
#include "platform/Log.h"
#include "responses/FileAttributes.h"
#include "responses/ResponseSink.h"

#define QV_LOG_LEVEL Warn

namespace qv {

std::shared_ptr<HTTPAsyncFileResponse> HTTPAsyncFileResponse::create(const std::string& path,
                                                                     ResponseSinkRef connection) {
  auto response = std::shared_ptr<HTTPAsyncFileResponse>(new HTTPAsyncFileResponse());
  if (!response->initWithFilePath(path, std::move(connection))) return nullptr;
  return response;
}

bool HTTPAsyncFileResponse::initWithFilePath(const std::string& path, ResponseSinkRef connection) {
  connection_ = std::move(connection);
  filePath_ = path;
  if (filePath_.empty()) {
    QV_LOG_WARN("HTTPAsyncFileResponse: Init failed - Nil filePath");
    return false;
  }
  auto attributes = fileAttributesAtPath(filePath_);
  if (!attributes) {
    QV_LOG_WARN("HTTPAsyncFileResponse: Init failed - Unable to get file attributes. filePath: {}",
                filePath_);
    return false;
  }
  fileLength_ = attributes->size;
  validators_ = attributes->validators();
  return true;
}

const HeaderFields& HTTPAsyncFileResponse::httpHeaders() {
  fields_ = fileReplyHeaders(validators_, contentType_);
  return fields_;
}

HTTPAsyncFileResponse::~HTTPAsyncFileResponse() {
  closeDescriptor();
}

void HTTPAsyncFileResponse::closeDescriptor() {
  file_.reset();  // a socket still sending from the file holds it open
}

void HTTPAsyncFileResponse::abort() {
  aborted_ = true;  // before the connection hears of it
  readOutstanding_.store(false, std::memory_order_release);
  if (auto connection = connection_.lock()) connection->responseDidAbort(shared_from_this());
}

bool HTTPAsyncFileResponse::openFileIfNeeded() {
  if (aborted_) return false;
  if (file_) return true;
  file_ = FileHandle::open(filePath_, O_RDONLY | O_NONBLOCK);
  if (!file_) {
    QV_LOG_ERROR("HTTPAsyncFileResponse: Unable to open file. filePath: {}", filePath_);
    abort();
    return false;
  }
  return true;
}

FileHandlePtr HTTPAsyncFileResponse::bodyFile() {
  if (!openFileIfNeeded()) return nullptr;
  return file_;
}

void HTTPAsyncFileResponse::setOffset(uint64_t offset) {
  if (!openFileIfNeeded()) return;
  fileOffset_ = offset;
  readOffset_ = offset;
  if (::lseek(file_->fd(), static_cast<off_t>(offset), SEEK_SET) == -1) {
    QV_LOG_ERROR("HTTPAsyncFileResponse[{}]: lseek failed - errno({}) filePath({})", fmt::ptr(this),
                 errno, filePath_);
    abort();
  }
}

std::optional<Data> HTTPAsyncFileResponse::readDataOfLength(uint64_t length) {
  // While a read is outstanding the read queue owns the buffer and the piece:
  // the connection hears of the piece through responseHasAvailableData.
  if (readOutstanding_.load(std::memory_order_acquire)) return std::nullopt;
  if (data_) {
    Data piece = std::move(*data_);
    data_.reset();
    fileOffset_ += piece.size();
    return piece;
  }
  if (!openFileIfNeeded()) return std::nullopt;
  if (!readQueue_) readQueue_ = SerialQueue::create("HTTPAsyncFileResponse");
  // Posted, never waited for: the connection's thread goes on serving others.
  readOutstanding_.store(true, std::memory_order_relaxed);
  auto self = std::static_pointer_cast<HTTPAsyncFileResponse>(shared_from_this());
  readQueue_->async([self, length] {
    if (self->readSourceCancelled_) return;
    self->readRequestLength_ = length;
    self->readSourceSuspended_ = false;
    self->readHandler();
  });
  return std::nullopt;
}

void HTTPAsyncFileResponse::resumeReadSource() {
  if (!readSourceSuspended_ || readSourceCancelled_) return;
  readSourceSuspended_ = false;
  // A regular file is always readable: the read task stands in for the
  // readiness event, and holds the response while it is queued.
  auto self = std::static_pointer_cast<HTTPAsyncFileResponse>(shared_from_this());
  readQueue_->async([self] { self->readHandler(); });
}

void HTTPAsyncFileResponse::cancelReadSource() {
  readSourceCancelled_ = true;
  readSourceSuspended_ = true;
  closeDescriptor();
}

void HTTPAsyncFileResponse::readHandler() {
  if (readSourceSuspended_ || readSourceCancelled_) return;
  uint64_t leftInFile = fileLength_ - readOffset_;
  uint64_t leftInRequest = readRequestLength_ - readBufferOffset_;
  uint64_t bytesToRead = std::min(leftInFile, leftInRequest);
  if (readBuffer_.size() - readBufferOffset_ < bytesToRead)
    readBuffer_.resize(readBufferOffset_ + bytesToRead);
  ssize_t result = ::read(file_->fd(), readBuffer_.data() + readBufferOffset_, bytesToRead);
  if (result <= 0) {
    if (result < 0) {
      QV_LOG_ERROR("HTTPAsyncFileResponse: Error({}) reading file({})", errno, filePath_);
    } else {
      QV_LOG_ERROR("HTTPAsyncFileResponse: Read EOF on file({})", filePath_);
    }
    pauseReadSource();
    readOutstanding_.store(false, std::memory_order_release);
    abort();
    return;
  }
  readOffset_ += static_cast<uint64_t>(result);
  readBufferOffset_ += static_cast<uint64_t>(result);
  pauseReadSource();
  processReadBuffer();
}

void HTTPAsyncFileResponse::processReadBuffer() {
  data_ = handOverReadBuffer(readBufferOffset_);
  readBufferOffset_ = 0;
  notifyConnection();
}

Data HTTPAsyncFileResponse::handOverReadBuffer(size_t length) {
  // A count of one: no piece made from it is held any more (only this read
  // queue hands pieces out, so the count cannot rise meanwhile).
  if (!handedOver_ || handedOver_.use_count() > 1)
    handedOver_ = std::make_shared<std::vector<uint8_t>>();
  handedOver_->swap(readBuffer_);
  return Data::view(handedOver_, handedOver_->data(), length);
}

void HTTPAsyncFileResponse::notifyConnection() {
  // The piece and the buffer state are the connection's again from here on.
  readOutstanding_.store(false, std::memory_order_release);
  if (auto connection = connection_.lock())
    connection->responseHasAvailableData(shared_from_this());
}

void HTTPAsyncFileResponse::connectionDidClose() {
  if (closing_ || !file_) return;
  closing_ = true;
  if (!readQueue_) {  // never read here: nothing can be running on a read queue
    connection_.reset();
    closeDescriptor();
    return;
  }
  // The read queue drops the connection and closes the file after a read
  // that may be running; nobody waits for that.
  auto self = std::static_pointer_cast<HTTPAsyncFileResponse>(shared_from_this());
  readQueue_->dispatch([self] {
    self->connection_.reset();
    self->cancelReadSource();
  });
}

}  // namespace qv
