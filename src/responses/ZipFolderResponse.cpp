#include "responses/ZipFolderResponse.h"

#include <string_view>

#include "archive/ZipStream.h"
#include "platform/Log.h"
#include "platform/WorkerPool.h"
#include "responses/ResponseSink.h"
#include "support/Text.h"

#define QV_LOG_LEVEL Warn

namespace qv {
namespace {
// One piece of the archive: big enough that the pool's turn-taking costs
// little against the disk reads, small enough that a slow reader ties up
// little memory.
constexpr size_t kPieceSize = 512 * 1024;

bool isAttrChar(unsigned char c) {
  // RFC 5987 attr-char: what "filename*" carries unescaped.
  return isAsciiAlphanumeric(static_cast<char>(c)) ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
}  // namespace

std::string attachmentDisposition(const std::string& fileName) {
  std::string plain;
  bool exact = true;
  for (unsigned char c : fileName) {
    bool safe = c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%';
    plain += safe ? static_cast<char>(c) : '_';
    exact = exact && safe;
  }
  std::string value = "attachment; filename=\"" + plain + "\"";
  if (exact) return value;
  static const char kHex[] = "0123456789ABCDEF";
  value += "; filename*=UTF-8''";
  for (unsigned char c : fileName) {
    if (isAttrChar(c)) {
      value += static_cast<char>(c);
    } else {
      value += '%';
      value += kHex[c >> 4];
      value += kHex[c & 15];
    }
  }
  return value;
}

std::shared_ptr<ZipFolderResponse> ZipFolderResponse::create(
    std::string folder, std::string shareRoot, const std::string& archiveName,
    ResponseSinkRef connection, QueuePtr connectionQueue, std::string client) {
  std::shared_ptr<ZipFolderResponse> response(new ZipFolderResponse());
  response->folder_ = std::move(folder);
  response->shareRoot_ = std::move(shareRoot);
  response->connection_ = std::move(connection);
  response->connectionQueue_ = std::move(connectionQueue);
  response->client_ = std::move(client);
  response->headers_.set("Content-Type", "application/zip");
  response->headers_.set("Content-Disposition", attachmentDisposition(archiveName));
  // Made anew for every request: no cache may keep it for another.
  response->headers_.set("Cache-Control", "no-store");
  return response;
}

std::optional<Data> ZipFolderResponse::readDataOfLength(uint64_t length) {
  if (!ready_) {
    if (!producing_ && !archiveComplete_) produceNextPiece();
    return std::nullopt;
  }
  Data piece = *ready_;
  if (piece.size() > length) {
    ready_ = piece.slice(length, piece.size() - length);
    piece = piece.slice(0, length);
  } else {
    ready_.reset();
    // The next piece is made while this one is sent.
    if (!producing_ && !archiveComplete_) produceNextPiece();
  }
  sent_ += piece.size();
  return piece;
}

void ZipFolderResponse::produceNextPiece() {
  producing_ = true;
  auto self = std::static_pointer_cast<ZipFolderResponse>(shared_from_this());
  WorkerJob job;
  job.client = client_;
  job.clientGone = [self] { return self->closed_.load(std::memory_order_acquire); };
  job.run = [self] {
    std::string bytes;
    bytes.reserve(kPieceSize + 4096);
    if (!self->stream_) self->stream_ = ZipStream::open(self->folder_, self->shareRoot_);
    bool made = self->stream_ && self->stream_->produce(bytes, kPieceSize);
    bool complete = made && self->stream_->finished();
    // A stream that failed is of no further use; a finished one holds the
    // member list until the response goes.
    if (!made || complete) self->stream_.reset();
    std::optional<Data> piece;
    if (made) piece = Data::fromString(std::move(bytes));
    self->connectionQueue_->async(
        [self, piece = std::move(piece), complete] { self->takeProducedPiece(piece, complete); });
  };
  WorkerPool::shared().post(std::move(job));
}

void ZipFolderResponse::takeProducedPiece(std::optional<Data> piece, bool complete) {
  producing_ = false;
  auto connection = connection_.lock();
  if (!piece) {
    QV_LOG_ERROR("ZipFolderResponse: The archive of \"{}\" could not be completed", folder_);
    // The reply stops short of its last chunk: the client sees a broken
    // download, never a truncated archive that looks whole.
    if (connection) connection->responseDidAbort(shared_from_this());
    return;
  }
  archiveComplete_ = complete;
  if (piece->empty() && !complete) {
    produceNextPiece();
    return;
  }
  ready_ = std::move(piece);
  if (connection) connection->responseHasAvailableData(shared_from_this());
}

void ZipFolderResponse::connectionDidClose() {
  closed_.store(true, std::memory_order_release);
}

}  // namespace qv
