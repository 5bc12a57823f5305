// HTTPConnection: writing the reply head and pulling the body from the
// response with at most 512 KiB of body handed to the socket and unwritten.
#include "http/HTTPConnection.h"
#include "http/HTTPConnectionLimits.h"
#include "platform/Assert.h"
#include "platform/Log.h"
#include "support/Preconditions.h"

#define QV_LOG_LEVEL Warn

namespace qv {
namespace {
using connection::crlf;
using connection::kHeadTimeout;
using connection::kWriteQueueLimit;

// RFC 9110 13.1.5: under "If-Range" a range is sent only while the client's
// validator still names this body; otherwise the whole body goes out.
bool ifRangeAllowsRanges(const HTTPMessage& request, HTTPResponse& response) {
  const std::string* field = request.headerValue("If-Range");
  if (!field) return true;
  const FileValidators* validators = response.validators();
  return validators && ifRangeMatches(*field, *validators);
}

// How long a client whose body was refused unread may go on sending it before
// the connection closes (it has the reply and the end of our side meanwhile).
constexpr double kUnreadBodyDrainTime = 5;
}  // namespace

size_t HTTPConnection::WriteWindow::total() const {
  size_t sum = 0;
  for (size_t s : sizes) sum += s;
  return sum;
}

size_t HTTPConnection::writeQueueSize() const {
  return window_.total();
}

Data HTTPConnection::chunkedTransferSizeLineForLength(size_t length) {
  return Data::fromString(fmt::format("{:x}\r\n", length));
}

Data HTTPConnection::chunkedTransferFooter() {
  return Data::literal("\r\n0\r\n\r\n");
}

Data HTTPConnection::chunkedTransferLastChunk() {
  return Data::literal("0\r\n\r\n");
}

void HTTPConnection::removeOldestSize() {
  if (window_.sizes.empty()) return;
  accessNote_.writtenBytes += window_.sizes.front();
  window_.sizes.erase(window_.sizes.begin());
}

void HTTPConnection::sendResponseHeadersAndBody() {
  if (!httpResponse_ || !asyncSocket_) return;
  if (httpResponse_->delayResponseHeaders()) return;
  bool chunked = httpResponse_->isChunked();
  uint64_t length = chunked ? 0 : httpResponse_->contentLength();

  HTTPMessagePtr rangeHead;
  bool unsatisfiable = false;
  if (!chunked) {
    if (const std::string* range = request_ ? request_->headerValue("Range") : nullptr;
        range && ifRangeAllowsRanges(*request_, *httpResponse_)) {
      if (parseRangeRequestWithContentLength(*range, length)) {
        rangeHead = range_.ranges->size() == 1 ? newUniRangeResponse(length)
                                               : newMultiRangeResponse(length);
      } else if (range_.unsatisfiable && httpResponse_->status() == 200 &&
                 (request_->method() == "GET" || request_->method() == "HEAD")) {
        rangeHead = newUnsatisfiableRangeResponse(length);
        unsatisfiable = true;
      }
    }
  }
  bool isRangeReply = rangeHead != nullptr && !unsatisfiable;
  if (!rangeHead) {
    range_.ranges.reset();
    if (!scratch_.head) scratch_.head = std::make_unique<HTTPMessage>();
    scratch_.head->startResponse(httpResponse_->status());
    if (chunked) {
      scratch_.head->setHeaderField("Transfer-Encoding", "chunked");
    } else {
      scratch_.head->setHeaderField("Content-Length", std::to_string(length));
    }
  }
  Data head = preprocessResponse(rangeHead ? *rangeHead : *scratch_.head);

  if ((request_ && request_->method() == "HEAD") || (!chunked && length == 0) || unsatisfiable) {
    asyncSocket_->writeData(head, kHeadTimeout, WriteLast);
    flags_.sentResponseHeaders = true;
    return;
  }
  asyncSocket_->writeData(head, kHeadTimeout, WriteResponseHead);
  flags_.sentResponseHeaders = true;

  // A stored file, whole or in one range, goes from the file to the socket.
  if (!chunked && (!isRangeReply || range_.ranges->size() == 1)) {
    uint64_t offset = isRangeReply ? range_.ranges->front().location : 0;
    uint64_t bodyLength = isRangeReply ? range_.ranges->front().length : length;
    if (sendBodyStraightFromFile(offset, bodyLength)) return;
  }
  if (isRangeReply) {
    const QvRange& first = range_.ranges->front();
    if (range_.ranges->size() > 1)
      asyncSocket_->writeData(range_.partHeads[0], kHeadTimeout, WriteResponseHead);
    httpResponse_->setOffset(first.location);
    auto piece =
        httpResponse_->readDataOfLength(std::min<uint64_t>(first.length, kWriteQueueLimit));
    if (piece && !piece->empty()) {
      long tag = range_.ranges->size() > 1       ? WriteRangesBody
                 : piece->size() == first.length ? WriteLast
                                                 : WriteRangeBody;
      writeBodyPiece(*piece, tag);
    }
    return;
  }
  takePiece(httpResponse_->readDataOfLength(kWriteQueueLimit));
}

// On plain TCP the socket sends a stored file's bytes itself, through its
// thread's scratch buffer: they are never held in memory, and a large file
// needs no file-reading queue. Under TLS they must pass through the TLS
// stream: there they are read in pieces.
bool HTTPConnection::sendBodyStraightFromFile(uint64_t offset, uint64_t length) {
  if (asyncSocket_->isSecure()) return false;
  FileHandlePtr file = httpResponse_->bodyFile();
  if (!file) return false;  // not a stored file, or it failed to open and aborted
  asyncSocket_->writeFile(std::move(file), offset, length, -1, WriteLast);
  return true;
}

void HTTPConnection::writeBodyPiece(const Data& piece, long tag) {
  window_.sizes.push_back(piece.size());
  asyncSocket_->writeData(piece, -1, tag);
}

void HTTPConnection::sendPiece(const Data& piece) {
  if (httpResponse_->isChunked()) {
    window_.sizes.push_back(piece.size());
    asyncSocket_->writeData(chunkedTransferSizeLineForLength(piece.size()), kHeadTimeout,
                            WriteChunkSizeLine);
    asyncSocket_->writeData(piece, -1, WriteChunkData);
    if (httpResponse_->isDone()) {
      flags_.lastChunkQueued = true;
      asyncSocket_->writeData(chunkedTransferFooter(), kHeadTimeout, WriteLast);
    } else {
      asyncSocket_->writeData(crlf(), kHeadTimeout, WriteChunkEnd);
    }
    return;
  }
  writeBodyPiece(piece, httpResponse_->isDone() ? WriteLast : WriteBodyPiece);
}

// An empty piece is "nothing yet", unless the response is done: then a
// chunked body ends here, also one that had no bytes at all. The last-chunk
// is written once: nothing more is asked of the response after it.
void HTTPConnection::takePiece(std::optional<Data> piece) {
  if (piece && !piece->empty()) {
    sendPiece(*piece);
  } else if (httpResponse_->isChunked() && httpResponse_->isDone() && !flags_.lastChunkQueued) {
    flags_.lastChunkQueued = true;
    asyncSocket_->writeData(chunkedTransferLastChunk(), kHeadTimeout, WriteLast);
  }
}

void HTTPConnection::continueSendingStandardResponseBody() {
  if (!httpResponse_ || !asyncSocket_) return;
  size_t queued = writeQueueSize();
  if (queued >= kWriteQueueLimit) return;
  takePiece(httpResponse_->readDataOfLength(kWriteQueueLimit - queued));
}

void HTTPConnection::socketDidWriteDataWithTag(TcpSocket&, long tag) {
  switch (tag) {
    case WriteBodyPiece:
      removeOldestSize();
      continueSendingStandardResponseBody();
      break;
    case WriteChunkData:
      removeOldestSize();
      break;
    case WriteChunkEnd:
      continueSendingStandardResponseBody();
      break;
    case WriteRangeBody:
      removeOldestSize();
      continueSendingSingleRangeResponseBody();
      break;
    case WriteRangesBody:
      removeOldestSize();
      continueSendingMultiRangeResponseBody();
      break;
    case WriteLast:
    case WriteLastAndClose:
      removeOldestSize();
      finishReply(tag == WriteLastAndClose);
      break;
    default:
      break;
  }
}

void HTTPConnection::finishReply(bool close) {
  logReply(true);
  if (httpResponse_) httpResponse_->connectionDidClose();
  if (close || flags_.closeAfterReply || shouldDie()) {
    finishResponse();
    if (asyncSocket_) {
      if (flags_.bodyUnread || flags_.discardBody) {
        asyncSocket_->disconnectAfterDraining(kUnreadBodyDrainTime);
      } else {
        asyncSocket_->disconnect();
      }
    }
    return;
  }
  // The next request reuses the memory of this one, unless something still
  // holds it.
  HTTPMessagePtr finished = request_;
  finishResponse();
  QV_ASSERT(!request_, "Request not properly released in finishBody");
  if (finished && finished.use_count() == 1) {
    finished->clear();
    request_ = std::move(finished);
  } else {
    request_ = HTTPMessage::emptyRequest();
  }
  // The body of a refused request is read past before the next request.
  if (flags_.discardBody) return readDiscardedBody();
  startReadingRequest();
}

// Response callbacks arrive from any thread: hop to the connection queue and
// act only for the response being sent now.
void HTTPConnection::onCurrentResponse(std::shared_ptr<HTTPResponse> sender, const char* operation,
                                       void (HTTPConnection::*step)()) {
  connectionQueue_->async([self = shared_from_this(), sender = std::move(sender), operation, step] {
    if (sender != self->httpResponse_) {
      QV_LOG_WARN("HTTPConnection[{}]: {} - Sender is not current httpResponse",
                  fmt::ptr(self.get()), operation);
      return;
    }
    ((*self).*step)();
  });
}

void HTTPConnection::responseHasAvailableData(std::shared_ptr<HTTPResponse> sender) {
  onCurrentResponse(std::move(sender),
                    "responseHasAvailableData:", &HTTPConnection::continueSendingResponse);
}

void HTTPConnection::continueSendingResponse() {
  if (!flags_.sentResponseHeaders) {
    sendResponseHeadersAndBody();
  } else if (range_.ranges) {
    if (range_.ranges->size() == 1) {
      continueSendingSingleRangeResponseBody();
    } else {
      continueSendingMultiRangeResponseBody();
    }
  } else {
    continueSendingStandardResponseBody();
  }
}

void HTTPConnection::responseDidAbort(std::shared_ptr<HTTPResponse> sender) {
  onCurrentResponse(std::move(sender), "responseDidAbort:", &HTTPConnection::closeAfterWriting);
}

void HTTPConnection::closeAfterWriting() {
  if (asyncSocket_) asyncSocket_->disconnectAfterWriting();
}

}  // namespace qv
