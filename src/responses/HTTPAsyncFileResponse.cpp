#include "responses/HTTPAsyncFileResponse.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/Log.h"
#include "platform/WorkerPool.h"

#define QV_LOG_LEVEL Warn

namespace qv {
namespace {

// A request at least this long is a stream being sent: it is read in whole
// pieces, with the next read ahead. A shorter one (a small range) is read as
// asked, and nothing more.
constexpr uint64_t kStreamingRequest = 64 * 1024;

std::atomic<long> gReadsOnWorkerPool{0};
std::atomic<long> gReadsOffWorkerPool{0};
}  // namespace

// Read buffers whose pieces have been sent, for the next reads. A piece's
// last owner (the socket, on a loop thread) puts its storage back; the
// reading job (on a worker) takes it; the lock orders the two.
class HTTPAsyncFileResponse::BufferShelf {
 public:
  void putBack(std::vector<uint8_t>&& buffer) {
    std::lock_guard lock(mutex_);
    if (buffers_.size() < kKept) buffers_.push_back(std::move(buffer));
  }
  std::vector<uint8_t> take() {
    std::lock_guard lock(mutex_);
    if (buffers_.empty()) return {};
    std::vector<uint8_t> buffer = std::move(buffers_.back());
    buffers_.pop_back();
    return buffer;
  }

 private:
  // One piece is read while one is sent: more are never free at once.
  static constexpr size_t kKept = 2;
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> buffers_;
};

std::shared_ptr<HTTPAsyncFileResponse> HTTPAsyncFileResponse::create(
    const std::string& path, ResponseSinkRef connection, std::string client,
    std::optional<FileAttributes> attributes) {
  auto response = std::shared_ptr<HTTPAsyncFileResponse>(new HTTPAsyncFileResponse());
  if (!response->initWithFile(path, std::move(attributes), std::move(connection))) return nullptr;
  response->shelf_ = std::make_shared<BufferShelf>();
  response->client_ = std::move(client);
  response->readsAhead_ = true;
  return response;
}

bool HTTPAsyncFileResponse::initWithFilePath(const std::string& path, ResponseSinkRef connection) {
  shelf_ = std::make_shared<BufferShelf>();
  return initWithFile(path, std::nullopt, std::move(connection));
}

HTTPAsyncFileResponse::~HTTPAsyncFileResponse() = default;

long HTTPAsyncFileResponse::readsOnWorkerPool() {
  return gReadsOnWorkerPool.load();
}

long HTTPAsyncFileResponse::readsOffWorkerPool() {
  return gReadsOffWorkerPool.load();
}

void HTTPAsyncFileResponse::abort() {
  {
    // Whichever side fails, no read is outstanding any more.
    std::lock_guard lock(handOverMutex_);
    readOutstanding_.store(false, std::memory_order_release);
    connectionWaiting_ = false;
  }
  StoredFileResponse::abort();
}

void HTTPAsyncFileResponse::setOffset(uint64_t offset) {
  if (closed_.load(std::memory_order_relaxed) || !openFileIfNeeded()) return;
  if (offset == fileOffset_ && !seekTo_) return;  // already there: what is read still fits
  fileOffset_ = offset;
  pending_.reset();
  if (readOutstanding_.load(std::memory_order_acquire)) {
    seekTo_ = offset;  // the read under way is of no use; the next starts here
    return;
  }
  seekTo_.reset();
  data_.reset();
  readOffset_ = offset;
}

void HTTPAsyncFileResponse::takeLandedPiece() {
  if (seekTo_) {
    data_.reset();
    readOffset_ = *seekTo_;
    seekTo_.reset();
    return;
  }
  if (data_ && !pending_) {
    pending_ = std::move(data_);
    data_.reset();
  }
}

std::optional<Data> HTTPAsyncFileResponse::readDataOfLength(uint64_t length) {
  // Closed, it opens nothing again.
  if (closed_.load(std::memory_order_relaxed) || !openFileIfNeeded()) return std::nullopt;
  if (readsAhead_) streaming_ = length >= kStreamingRequest;
  {
    std::lock_guard lock(handOverMutex_);
    bool outstanding = readOutstanding_.load(std::memory_order_relaxed);
    if (!outstanding) takeLandedPiece();
    if (!pending_) {
      // Nothing to hand out now: the connection hears when the read lands.
      if (outstanding) {
        connectionWaiting_ = true;
      } else if (!readsAhead_ || readOffset_ < fileLength_) {
        connectionWaiting_ = true;
        postRead(readsAhead_ && streaming_ ? kReadPieceSize : length);
      }
      return std::nullopt;
    }
  }
  Data piece = std::move(*pending_);
  pending_.reset();
  // A derived class's piece goes whole, as it was made.
  if (readsAhead_ && piece.size() > length) {
    pending_ = piece.slice(length, piece.size() - length);
    piece = piece.slice(0, length);
  }
  fileOffset_ += piece.size();
  if (readsAhead_) readAheadIfRoom();
  return piece;
}

void HTTPAsyncFileResponse::readAheadIfRoom() {
  // At most one piece waits to be handed out while the next is read: what a
  // download holds stays bounded however slowly its client reads.
  if (!streaming_ || closed_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(handOverMutex_);
  if (readOutstanding_.load(std::memory_order_relaxed) || data_ || seekTo_) return;
  if (readOffset_ >= fileLength_) return;
  connectionWaiting_ = false;  // the connection is busy sending what it took
  postRead(kReadPieceSize);
}

void HTTPAsyncFileResponse::postRead(uint64_t length) {
  if (closed_.load(std::memory_order_relaxed)) return;
  if (!readFile_) readFile_ = file_;
  readRequestLength_ = length;
  // From here until the hand-over the reading job owns the read state; the
  // pool's lock carries it to whichever worker runs the job.
  readOutstanding_.store(true, std::memory_order_relaxed);
  postReadJob();
}

void HTTPAsyncFileResponse::resumeReadSource() {
  // Read again in the same job, once processReadBuffer has returned: a job
  // posted now could start on another worker while this one still runs.
  *readAgain_ = true;
}

void HTTPAsyncFileResponse::postReadJob() {
  auto self = std::static_pointer_cast<HTTPAsyncFileResponse>(shared_from_this());
  WorkerJob job;
  job.client = client_;
  // A download whose connection has gone reads no further.
  job.clientGone = [self] { return self->closed_.load(std::memory_order_acquire); };
  job.run = [self] { self->readHandler(); };
  job.brief = true;  // one piece: it may use the threads kept for streams
  // Dropped unstarted, the read is no longer outstanding for anyone: its
  // descriptor goes now, not when the last reference to the response does.
  job.dropped = [self] { self->releaseAfterClose(); };
  WorkerPool::shared().post(std::move(job));
}

void HTTPAsyncFileResponse::releaseAfterClose() {
  // The close found this read outstanding and left the read state to it.
  readFile_.reset();
  data_.reset();
}

void HTTPAsyncFileResponse::readHandler() {
  // A local, not a member: once processReadBuffer has handed the piece over,
  // the response's read state may already be another job's.
  bool again = true;
  while (again) {
    again = false;
    readAgain_ = &again;
    if (closed_.load(std::memory_order_acquire)) {
      releaseAfterClose();
      return;
    }
    if (!readOnce()) return;
    processReadBuffer();
  }
}

bool HTTPAsyncFileResponse::readOnce() {
  ++(isWorkerPoolThread() ? gReadsOnWorkerPool : gReadsOffWorkerPool);
  uint64_t leftInFile = fileLength_ - readOffset_;
  uint64_t leftInRequest = readRequestLength_ - readBufferOffset_;
  uint64_t bytesToRead = std::min(leftInFile, leftInRequest);
  if (readBuffer_.size() - readBufferOffset_ < bytesToRead) {
    if (readBuffer_.empty()) readBuffer_ = shelf_->take();
    if (readBuffer_.size() - readBufferOffset_ < bytesToRead)
      readBuffer_.resize(readBufferOffset_ + bytesToRead);
  }
  ssize_t result = ::pread(readFile_->fd(), readBuffer_.data() + readBufferOffset_, bytesToRead,
                           static_cast<off_t>(readOffset_));
  if (result <= 0) {
    if (result < 0) {
      QV_LOG_ERROR("HTTPAsyncFileResponse: Error({}) reading file({})", errno, filePath_);
    } else {
      QV_LOG_ERROR("HTTPAsyncFileResponse: Read EOF on file({})", filePath_);
    }
    abort();
    return false;
  }
  readOffset_ += static_cast<uint64_t>(result);
  readBufferOffset_ += static_cast<uint64_t>(result);
  return true;
}

void HTTPAsyncFileResponse::processReadBuffer() {
  data_ = handOverReadBuffer(readBufferOffset_);
  readBufferOffset_ = 0;
  notifyConnection();
}

Data HTTPAsyncFileResponse::handOverReadBuffer(size_t length) {
  std::shared_ptr<std::vector<uint8_t>> storage(new std::vector<uint8_t>(std::move(readBuffer_)),
                                                [shelf = shelf_](std::vector<uint8_t>* buffer) {
                                                  shelf->putBack(std::move(*buffer));
                                                  delete buffer;
                                                });
  readBuffer_ = shelf_->take();
  return Data::view(storage, storage->data(), length);
}

void HTTPAsyncFileResponse::notifyConnection() {
  bool waiting;
  {
    // The piece and the read state are the connection's again from here on:
    // nothing below touches them. A piece read ahead waits to be asked for;
    // a connection that has been told "nothing yet" is told it is there.
    std::lock_guard lock(handOverMutex_);
    if (closed_.load(std::memory_order_relaxed)) releaseAfterClose();
    readOutstanding_.store(false, std::memory_order_release);
    waiting = connectionWaiting_;
    connectionWaiting_ = false;
  }
  if (!waiting || closed_.load(std::memory_order_acquire)) return;
  if (auto connection = connection_.lock())
    connection->responseHasAvailableData(shared_from_this());
}

void HTTPAsyncFileResponse::connectionDidClose() {
  if (closed_.load(std::memory_order_relaxed)) return;
  pending_.reset();
  file_.reset();  // a socket still sending from the file holds it open
  std::lock_guard lock(handOverMutex_);
  closed_.store(true, std::memory_order_release);
  // Jobs not started yet are dropped unstarted; a read under way lets go of
  // the descriptor when it ends.
  if (!readOutstanding_.load(std::memory_order_relaxed)) {
    readFile_.reset();
    data_.reset();
  }
}

}  // namespace qv
