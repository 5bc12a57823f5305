// HTTPConnection: reading the request head line by line and the body by
// length or in chunks. The tag of the outstanding read is the state.
#include <cstdlib>

#include "http/BodyFraming.h"
#include "http/HTTPConnection.h"
#include "http/HTTPConnectionLimits.h"
#include "platform/Log.h"
#include "support/Text.h"
#include "support/Url.h"

#define QV_LOG_LEVEL Warn

namespace qv {
namespace {

using connection::crlf;
constexpr double kHeadLineTimeout = connection::kHeadTimeout;
// The longest request line (longer: 414) and field line (longer: 431), with
// the CRLF, and the most lines a head (or a head and its trailer) may have.
constexpr size_t kMaxHeadLineLength = 8190;
constexpr size_t kMaxChunkSizeLineLength = 200;
constexpr uint32_t kMaxHeaderLines = 100;
constexpr uint64_t kMaxBodyPiece = connection::kMaxBodyPiece;
// A body going into a file is taken in larger parts: it is never held in memory.
constexpr uint64_t kMaxBodyIntoFile = 16 << 20;
constexpr uint64_t kChunkedLength = UINT64_MAX;
constexpr double kDefaultBodyIdleTimeout = 60;
using connection::bodyIdleTimeout;

}  // namespace

namespace connection {
double headTimeout() {
  static const double seconds = [] {
    const char* text = std::getenv("QUORVALIS_HEAD_TIMEOUT");
    double value = text != nullptr ? std::strtod(text, nullptr) : 0;
    return value > 0 ? value : kHeadLineTimeout;
  }();
  return seconds;
}

double bodyIdleTimeout() {
  static const double seconds = [] {
    const char* text = std::getenv("QUORVALIS_BODY_TIMEOUT");
    double value = text != nullptr ? std::strtod(text, nullptr) : 0;
    return value > 0 ? value : kDefaultBodyIdleTimeout;
  }();
  return seconds;
}
}  // namespace connection

void HTTPConnection::resetRequestState() {
  // Assigning empty values allocates nothing; the write window keeps its
  // block for the next reply.
  flags_ = {};
  body_ = {};
  range_ = {};
  window_.sizes.clear();
}

void HTTPConnection::startReadingRequest() {
  resetRequestState();
  // One deadline for the whole head, however its lines are spread out.
  flags_.headDeadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(connection::headTimeout()));
  readHeadLine();
}

void HTTPConnection::socketWaitsIdle(TcpSocket&) {
  // Between two requests on a quiet connection: the texts kept so the next
  // request and reply need no allocation go back, as a thousand idle
  // connections would otherwise hold them all.
  if (flags_.headerLines != 0 || httpResponse_) return;
  request_.reset();  // made again by the next request's first line
  scratch_.head.reset();
  std::vector<std::pair<std::string_view, std::string_view>>().swap(scratch_.fields);
  scratch_.headBuffer.reset();
}

void HTTPConnection::refuseRequest(const char* reason) {
  QV_LOG_WARN("HTTPConnection[{}]: {}", fmt::ptr(this), reason);
  handleInvalidRequest(std::nullopt);
}

void HTTPConnection::refuseHead(int64_t status) {
  QV_LOG_WARN("HTTPConnection[{}]: Request head refused with {}", fmt::ptr(this), status);
  flags_.closeAfterReply = flags_.bodyUnread = true;
  sendStatusReply(status, {}, true);
}

void HTTPConnection::readHeadLine() {
  if (!asyncSocket_) return;
  double left =
      std::chrono::duration<double>(flags_.headDeadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return refuseHead(408);
  asyncSocket_->readDataToData(crlf(), left, kMaxHeadLineLength, ReadHeadLine);
}

bool HTTPConnection::socketStaysOpenAfterReadFailureWithTag(TcpSocket& sock, ReadFailure failure,
                                                            long tag) {
  if (tag == ReadHeadLine && failure == ReadFailure::MaximumLength) {
    refuseHead(request_ && request_->hasRequestLine() ? 431 : 414);
    return true;
  }
  if (tag == ReadTrailerLine && failure == ReadFailure::MaximumLength) {
    refuseHead(431);
    return true;
  }
  // A head begun and not ended in time is answered; a connection that sent
  // nothing of a next request, or stopped sending a body, just closes.
  if (tag == ReadHeadLine && (flags_.headerLines > 0 || sock.hasUnreadBytes())) {
    refuseHead(408);
    return true;
  }
  return false;
}

void HTTPConnection::readChunkSizeLine() {
  if (asyncSocket_)
    asyncSocket_->readDataToData(crlf(), bodyIdleTimeout(), kMaxChunkSizeLineLength, ReadChunkSize,
                                 true);
}

void HTTPConnection::readTrailerLine() {
  if (asyncSocket_)
    asyncSocket_->readDataToData(crlf(), bodyIdleTimeout(), kMaxHeadLineLength, ReadTrailerLine,
                                 true);
}

void HTTPConnection::readBodyPiece() {
  uint64_t left = body_.length - body_.received;
  if (!asyncSocket_) return;
  if (FileHandlePtr file = requestBodyFile()) {
    asyncSocket_->readDataToFile(std::move(file), std::min(left, kMaxBodyIntoFile),
                                 bodyIdleTimeout(), ReadBodyIntoFile);
    return;
  }
  asyncSocket_->readDataToLength(std::min(left, kMaxBodyPiece), bodyIdleTimeout(), ReadBodyPiece,
                                 true);
}

void HTTPConnection::readChunkData() {
  uint64_t left = body_.chunkSize - body_.chunkReceived;
  if (asyncSocket_)
    asyncSocket_->readDataToLength(std::min(left, kMaxBodyPiece), bodyIdleTimeout(), ReadChunkData,
                                   true);
}

void HTTPConnection::socketDidReadDataWithTag(TcpSocket&, Data data, long tag) {
  switch (tag) {
    case ReadHeadLine:
      onHeadLine(data);
      break;
    case ReadBodyPiece:
      onBodyPiece(std::move(data));
      break;
    case ReadChunkSize:
      onChunkSizeLine(data);
      break;
    case ReadChunkData:
      onChunkData(std::move(data));
      break;
    case ReadChunkEnd:
      onChunkEnd(data);
      break;
    case ReadTrailerLine:
      onTrailerLine(data);
      break;
    case ReadDiscardedBody:
      body_.received += data.size();
      if (body_.received < body_.length) return readDiscardedBody();
      startReadingRequest();
      break;
    default:
      break;
  }
}

void HTTPConnection::onHeadLine(const Data& line) {
  if (!request_) request_ = HTTPMessage::emptyRequest();
  if (!request_->appendData(line)) {
    QV_LOG_WARN("HTTPConnection[{}]: Malformed request", fmt::ptr(this));
    // The rest of the head may still be arriving: the client reads the 400
    // before the connection closes.
    flags_.closeAfterReply = flags_.bodyUnread = true;
    handleInvalidRequest(line);
    return;
  }
  if (!request_->isHeaderComplete()) {
    if (++flags_.headerLines > kMaxHeaderLines)
      return refuseHead(request_->hasRequestLine() ? 431 : 400);
    readHeadLine();
    return;
  }
  onHeadComplete();
}

void HTTPConnection::onHeadComplete() {
  const std::string& method = request_->method();
  std::optional<std::string> uri = requestURI();
  std::optional<std::string> transferEncoding = request_->headerField("Transfer-Encoding");
  std::optional<std::string> contentLength = request_->headerField("Content-Length");

  bool expectsBody = expectsRequestBodyFromMethodAtPath(method, uri);

  // Body bytes must never be read as a request head: every framing that is not
  // plainly understood is refused and the connection closed.
  bool chunked = false;
  if (transferEncoding) {
    if (!expectsBody)
      return refuseRequest("Method not expecting request body had Transfer-Encoding");
    if (!isChunkedTransferCoding(*transferEncoding))
      return refuseRequest("Unsupported Transfer-Encoding");
    chunked = true;
    // Both framings in one head (RFC 9112 6.1): the chunks are read, the
    // length ignored, and the connection is not trusted with another request.
    if (contentLength) flags_.closeAfterReply = true;
  }

  uint64_t announced = 0;
  if (contentLength && !chunked) {
    std::optional<uint64_t> length = parseContentLength(*contentLength);
    if (!length) return refuseRequest("Unable to parse Content-Length header into a valid number");
    announced = *length;
  }
  if (expectsBody) {
    if (!chunked && !contentLength)
      return refuseRequest("Method expects request body, but had no specified Content-Length");
    body_.length = chunked ? kChunkedLength : announced;
  } else {
    if (announced > 0)
      return refuseRequest("Method not expecting request body had non-zero Content-Length");
    body_.length = 0;
  }

  if (!supportsMethodAtPath(method, uri)) {
    handleUnknownMethod(method);
    return;
  }
  // Credentials are checked before the body is read: a client without them
  // gets its 401 before any "100 Continue" and sends no body, or has it
  // left unread.
  if (!admitRequest(expectsBody && body_.length > 0)) return;
  if (!expectsBody) {
    replyToHTTPRequest();
    return;
  }
  if (auto status = refuseRequestBody(method, body_.length)) {
    flags_.bodyUnread = true;
    sendStatusReply(*status, {}, true);
    return;
  }
  beginBody();
}

void HTTPConnection::beginBody() {
  prepareForBodyWithSize(body_.length);
  if (body_.length == 0) {
    finishReadingRequest();
    return;
  }
  // Clients that wait for the go-ahead before sending a body (curl waits a
  // second on every upload otherwise) get it once the body will be read.
  if (awaitsContinue() && request_->version() == "HTTP/1.1" && asyncSocket_) {
    asyncSocket_->writeData(Data::literal("HTTP/1.1 100 Continue\r\n\r\n"), kHeadLineTimeout, 0);
  }
  if (body_.length == kChunkedLength) {
    readChunkSizeLine();
  } else {
    readBodyPiece();
  }
}

bool HTTPConnection::awaitsContinue() const {
  const std::string* expect = request_->headerValue("Expect");
  return expect && equalsIgnoringCase(trimBlanks(*expect), "100-continue");
}

bool HTTPConnection::leaveBodyUnread() {
  // A client that waits for "100 Continue" may never send the body after a
  // refusal, and what it sends next must not be read as that body.
  if (body_.length <= connection::kMaxDiscardedBody && !awaitsContinue() &&
      !flags_.closeAfterReply) {
    flags_.discardBody = true;
    return false;
  }
  flags_.closeAfterReply = flags_.bodyUnread = true;
  return true;
}

void HTTPConnection::readDiscardedBody() {
  if (!asyncSocket_) return;
  asyncSocket_->readDataToLength(body_.length - body_.received, bodyIdleTimeout(),
                                 ReadDiscardedBody, true);
}

void HTTPConnection::finishReadingRequest() {
  finishBody();
  replyToHTTPRequest();
}

void HTTPConnection::onBodyPiece(Data piece) {
  body_.received += piece.size();
  processBodyData(std::move(piece));
  if (body_.received < body_.length) {
    readBodyPiece();
  } else {
    finishReadingRequest();
  }
}

void HTTPConnection::socketDidReadIntoFileWithTag(TcpSocket&, uint64_t length, int fileError,
                                                  long tag) {
  if (tag != ReadBodyIntoFile) return;
  body_.received += length;
  if (fileError != 0) requestBodyFileFailed(fileError);
  if (body_.received < body_.length) {
    readBodyPiece();
  } else {
    finishReadingRequest();
  }
}

void HTTPConnection::onChunkSizeLine(const Data& line) {
  std::optional<uint64_t> size = parseChunkSizeLine(line.str());
  if (!size) return refuseRequest("Method expects chunk size, but received something else");
  body_.chunkSize = *size;
  body_.chunkReceived = 0;
  if (body_.chunkSize > 0) {
    readChunkData();
  } else {
    readTrailerLine();
  }
}

void HTTPConnection::onChunkData(Data piece) {
  body_.received += piece.size();
  body_.chunkReceived += piece.size();
  processBodyData(std::move(piece));
  if (body_.chunkReceived < body_.chunkSize) {
    readChunkData();
  } else if (asyncSocket_) {
    asyncSocket_->readDataToLength(2, bodyIdleTimeout(), ReadChunkEnd, true);
  }
}

void HTTPConnection::onChunkEnd(const Data& bytes) {
  if (bytes.str() != "\r\n") return refuseRequest("Method expects chunk trailer, but is missing");
  readChunkSizeLine();
}

void HTTPConnection::onTrailerLine(const Data& line) {
  if (++flags_.headerLines > kMaxHeaderLines) return refuseHead(431);
  switch (classifyTrailerLine(line.str())) {
    case TrailerLine::End:
      return finishReadingRequest();
    case TrailerLine::Field:
      return readTrailerLine();
    case TrailerLine::Malformed:
      return refuseRequest("Malformed trailer field");
  }
}

}  // namespace qv
