// HTTPConnection: reading the request head line by line and the body by
// length or in chunks. The tag of the outstanding read is the state.
#include <cctype>

#include "http/HTTPConnection.h"
#include "http/HTTPConnectionLimits.h"
#include "platform/Log.h"
#include "support/QvNumber.h"
#include "support/Url.h"

namespace qv {
namespace {
constexpr LogLevel kLogLevel = LogLevel::Warn;
constexpr int kLogContext = kLogContextServer;

using connection::crlf;
constexpr double kHeadLineTimeout = connection::kHeadTimeout;
constexpr size_t kMaxHeadLineLength = 8190;
constexpr size_t kMaxChunkSizeLineLength = 200;
constexpr uint32_t kMaxHeaderLines = 100;
constexpr uint64_t kMaxBodyPiece = connection::kMaxBodyPiece;
constexpr uint64_t kChunkedLength = UINT64_MAX;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Several Content-Length fields arrive joined by ", "; they must all agree.
std::optional<std::string> singleContentLength(const std::string& value) {
  std::optional<std::string> first;
  std::string_view rest = value;
  while (true) {
    size_t comma = rest.find(',');
    std::string item(trim(rest.substr(0, comma)));
    if (!first) {
      first = item;
    } else if (item != *first) {
      return std::nullopt;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return first;
}

// The leading hexadecimal number of a chunk-size line: white space, an
// optional "+", an optional "0x", then the hex digits; the rest (extensions,
// CRLF) is ignored. A minus sign is refused: a negative size would announce a
// chunk of nearly 2^64 bytes.
bool parseChunkSize(const Data& line, uint64_t* size) {
  if (!isValidUtf8(line.str())) return false;
  std::string_view s = line.str();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])) && s[i] != '\r') ++i;
  if (i < s.size() && s[i] == '+') ++i;
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') && i + 2 < s.size() &&
      std::isxdigit(static_cast<unsigned char>(s[i + 2])))
    i += 2;
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i])); ++i, ++digits) {
    if (value >> 60) return false;  // more than 64 bits
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    value = value * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  if (digits == 0) return false;
  *size = value;
  return true;
}

}  // namespace

void HTTPConnection::startReadingRequest() {
  readHeadLine();
}

void HTTPConnection::refuseRequest(const char* reason) {
  QV_LOG_WARN("HTTPConnection[{}]: {}", fmt::ptr(this), reason);
  handleInvalidRequest(std::nullopt);
}

void HTTPConnection::readHeadLine() {
  if (asyncSocket_)
    asyncSocket_->readDataToData(crlf(), kHeadLineTimeout, kMaxHeadLineLength, ReadHeadLine);
}

void HTTPConnection::readChunkSizeLine() {
  if (asyncSocket_)
    asyncSocket_->readDataToData(crlf(), -1, kMaxChunkSizeLineLength, ReadChunkSize);
}

void HTTPConnection::readBodyPiece() {
  uint64_t left = requestContentLength_ - requestContentLengthReceived_;
  if (asyncSocket_)
    asyncSocket_->readDataToLength(std::min(left, kMaxBodyPiece), -1, ReadBodyPiece);
}

void HTTPConnection::readChunkData() {
  uint64_t left = requestChunkSize_ - requestChunkSizeReceived_;
  if (asyncSocket_)
    asyncSocket_->readDataToLength(std::min(left, kMaxBodyPiece), -1, ReadChunkData);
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
  if (!request_->appendData(line)) {
    QV_LOG_WARN("HTTPConnection[{}]: Malformed request", fmt::ptr(this));
    handleInvalidRequest(line);
    return;
  }
  if (!request_->isHeaderComplete()) {
    if (++numHeaderLines_ > kMaxHeaderLines) {
      asyncSocket_->disconnect();
      return;
    }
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
  if (contentLength) {
    contentLength = singleContentLength(*contentLength);
    if (!contentLength) return refuseRequest("Conflicting Content-Length headers");
  }
  bool chunked = false;
  if (transferEncoding) {
    if (!expectsBody)
      return refuseRequest("Method not expecting request body had Transfer-Encoding");
    if (!equalsIgnoringCase(trim(*transferEncoding), "chunked"))
      return refuseRequest("Unsupported Transfer-Encoding");
    chunked = true;
  }

  uint64_t announced = 0;
  if (contentLength && !chunked && !QvNumber::parseStringIntoUInt64(*contentLength, &announced))
    return refuseRequest("Unable to parse Content-Length header into a valid number");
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
  if (!expectsBody) {
    replyToHTTPRequest();
    return;
  }
  if (auto status = refuseRequestBody(method, requestContentLength_)) {
    writeErrorReply(*status, true);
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
  if (expect && equalsIgnoringCase(trim(*expect), "100-continue") &&
      request_->version() == "HTTP/1.1" && asyncSocket_) {
    static const Data kContinue =
        Data::fromString(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
    asyncSocket_->writeData(kContinue, kHeadLineTimeout, 0);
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

void HTTPConnection::onChunkSizeLine(const Data& line) {
  if (!parseChunkSize(line, &requestChunkSize_))
    return refuseRequest("Method expects chunk size, but received something else");
  requestChunkSizeReceived_ = 0;
  if (requestChunkSize_ > 0) {
    readChunkData();
  } else if (asyncSocket_) {
    asyncSocket_->readDataToData(crlf(), -1, kMaxHeadLineLength, ReadTrailerLine);
  }
}

void HTTPConnection::onChunkData(Data piece) {
  requestContentLengthReceived_ += piece.size();
  requestChunkSizeReceived_ += piece.size();
  processBodyData(std::move(piece));
  if (requestChunkSizeReceived_ < requestChunkSize_) {
    readChunkData();
  } else if (asyncSocket_) {
    asyncSocket_->readDataToLength(2, -1, ReadChunkEnd);
  }
}

void HTTPConnection::onChunkEnd(const Data& bytes) {
  if (bytes.str() != "\r\n") return refuseRequest("Method expects chunk trailer, but is missing");
  readChunkSizeLine();
}

void HTTPConnection::onTrailerLine(const Data& line) {
  if (++numHeaderLines_ > kMaxHeaderLines) {
    asyncSocket_->disconnect();
    return;
  }
  if (line.size() > 2) {
    if (asyncSocket_) asyncSocket_->readDataToData(crlf(), -1, kMaxHeadLineLength, ReadTrailerLine);
    return;
  }
  finishReadingRequest();
}

}  // namespace qv
