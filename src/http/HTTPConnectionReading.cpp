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

void HTTPConnection::startReadingRequest() {
  // One deadline for the whole head, however its lines are spread out.
  headDeadline_ = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(connection::headTimeout()));
  readHeadLine();
}

void HTTPConnection::socketWaitsIdle(TcpSocket&) {
  // Between two requests on a quiet connection: the texts kept so the next
  // request and reply need no allocation go back, as a thousand idle
  // connections would otherwise hold them all.
  if (numHeaderLines_ != 0 || httpResponse_) return;
  request_.reset();  // made again by the next request's first line
  replyHead_.reset();
  std::vector<std::pair<std::string_view, std::string_view>>().swap(replyFields_);
  replyHeadBuffer_.reset();
}

void HTTPConnection::refuseRequest(const char* reason) {
  QV_LOG_WARN("HTTPConnection[{}]: {}", fmt::ptr(this), reason);
  handleInvalidRequest(std::nullopt);
}

void HTTPConnection::refuseHead(int64_t status) {
  QV_LOG_WARN("HTTPConnection[{}]: Request head refused with {}", fmt::ptr(this), status);
  closeAfterReply_ = requestBodyUnread_ = true;
  sendStatusReply(status, {}, true);
}

void HTTPConnection::readHeadLine() {
  if (!asyncSocket_) return;
  double left =
      std::chrono::duration<double>(headDeadline_ - std::chrono::steady_clock::now()).count();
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
  if (tag == ReadHeadLine && (numHeaderLines_ > 0 || sock.hasUnreadBytes())) {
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
  uint64_t left = requestContentLength_ - requestContentLengthReceived_;
  if (!asyncSocket_) return;
  int file = requestBodyFile();
  if (file >= 0) {
    asyncSocket_->readDataToFile(file, std::min(left, kMaxBodyIntoFile), bodyIdleTimeout(),
                                 ReadBodyIntoFile);
    return;
  }
  asyncSocket_->readDataToLength(std::min(left, kMaxBodyPiece), bodyIdleTimeout(), ReadBodyPiece,
                                 true);
}

void HTTPConnection::readChunkData() {
  uint64_t left = requestChunkSize_ - requestChunkSizeReceived_;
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
    closeAfterReply_ = requestBodyUnread_ = true;
    handleInvalidRequest(line);
    return;
  }
  if (!request_->isHeaderComplete()) {
    if (++numHeaderLines_ > kMaxHeaderLines)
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
    if (contentLength) closeAfterReply_ = true;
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
    requestContentLength_ = chunked ? kChunkedLength : announced;
  } else {
    if (announced > 0)
      return refuseRequest("Method not expecting request body had non-zero Content-Length");
    requestContentLength_ = 0;
    requestContentLengthReceived_ = 0;
  }

  if (!supportsMethodAtPath(method, uri)) {
    handleUnknownMethod(method);
    return;
  }
  // Credentials are checked before the body is read: a client without them
  // gets its 401 before any "100 Continue" and sends no body, or has it
  // left unread.
  if (!admitRequest(expectsBody && requestContentLength_ > 0)) return;
  if (!expectsBody) {
    replyToHTTPRequest();
    return;
  }
  if (auto status = refuseRequestBody(method, requestContentLength_)) {
    requestBodyUnread_ = true;
    sendStatusReply(*status, {}, true);
    return;
  }
  beginBody();
}

void HTTPConnection::beginBody() {
  requestContentLengthReceived_ = 0;
  prepareForBodyWithSize(requestContentLength_);
  if (requestContentLength_ == 0) {
    finishReadingRequest();
    return;
  }
  // Clients that wait for the go-ahead before sending a body (curl waits a
  // second on every upload otherwise) get it once the body will be read.
  auto expect = request_->headerField("Expect");
  if (expect && equalsIgnoringCase(trimBlanks(*expect), "100-continue") &&
      request_->version() == "HTTP/1.1" && asyncSocket_) {
    asyncSocket_->writeData(Data::literal("HTTP/1.1 100 Continue\r\n\r\n"), kHeadLineTimeout, 0);
  }
  if (requestContentLength_ == kChunkedLength) {
    readChunkSizeLine();
  } else {
    readBodyPiece();
  }
}

void HTTPConnection::finishReadingRequest() {
  finishBody();
  replyToHTTPRequest();
}

void HTTPConnection::onBodyPiece(Data piece) {
  requestContentLengthReceived_ += piece.size();
  processBodyData(std::move(piece));
  if (requestContentLengthReceived_ < requestContentLength_) {
    readBodyPiece();
  } else {
    finishReadingRequest();
  }
}

void HTTPConnection::socketDidReadIntoFileWithTag(TcpSocket&, uint64_t length, int fileError,
                                                  long tag) {
  if (tag != ReadBodyIntoFile) return;
  requestContentLengthReceived_ += length;
  if (fileError != 0) requestBodyFileFailed(fileError);
  if (requestContentLengthReceived_ < requestContentLength_) {
    readBodyPiece();
  } else {
    finishReadingRequest();
  }
}

void HTTPConnection::onChunkSizeLine(const Data& line) {
  std::optional<uint64_t> size = parseChunkSizeLine(line.str());
  if (!size) return refuseRequest("Method expects chunk size, but received something else");
  requestChunkSize_ = *size;
  requestChunkSizeReceived_ = 0;
  if (requestChunkSize_ > 0) {
    readChunkData();
  } else {
    readTrailerLine();
  }
}

void HTTPConnection::onChunkData(Data piece) {
  requestContentLengthReceived_ += piece.size();
  requestChunkSizeReceived_ += piece.size();
  processBodyData(std::move(piece));
  if (requestChunkSizeReceived_ < requestChunkSize_) {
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
  if (++numHeaderLines_ > kMaxHeaderLines) return refuseHead(431);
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
