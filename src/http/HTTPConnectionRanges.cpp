// HTTPConnection: byte-range requests, answered with one range or a
// multipart/byteranges body; an invalid "Range" field is ignored, and one
// whose every range starts past the end is answered 416.
#include <algorithm>

#include "http/HTTPConnection.h"
#include "http/HTTPConnectionLimits.h"
#include "platform/Uuid.h"
#include "support/QvNumber.h"

namespace qv {
namespace {
using connection::kHeadTimeout;
constexpr size_t kWriteQueueLimit = connection::kMaxBodyPiece;

std::string_view trimWhite(std::string_view s) {
  auto isWhite = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isWhite(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWhite(s.back())) s.remove_suffix(1);
  return s;
}

// More ranges than this in one field, or a multipart reply larger than the
// body by more than the margin, and the whole body is sent instead.
constexpr size_t kMaxRanges = 100;
constexpr uint64_t kMultipartMargin = 1024;
constexpr size_t kBoundaryLength = 36;  // a UUID text

std::string rangeText(const QvRange& r) {
  return std::to_string(r.location) + "-" + std::to_string(r.location + r.length - 1);
}

// The exact length of the multipart/byteranges body for these ranges, as
// newMultiRangeResponse builds it: each part header, the part, the footer.
uint64_t multipartBodyLength(const std::vector<QvRange>& ranges, uint64_t length) {
  const size_t fixedPartHeader =
      std::string_view("\r\n--\r\nContent-Range: bytes /\r\n\r\n").size() + kBoundaryLength +
      std::to_string(length).size();
  uint64_t total = std::string_view("\r\n----\r\n").size() + kBoundaryLength;
  for (const QvRange& r : ranges) total += fixedPartHeader + rangeText(r).size() + r.length;
  return total;
}
}  // namespace

bool HTTPConnection::parseRangeRequestWithContentLength(const std::string& field, uint64_t length) {
  ranges_.reset();
  rangesUnsatisfiable_ = false;
  size_t eq = field.find('=');
  if (eq == std::string::npos) return false;
  std::string_view unit = trimWhite(std::string_view(field).substr(0, eq));
  std::string_view rangeSet = trimWhite(std::string_view(field).substr(eq + 1));
  if (!equalsIgnoringCase(unit, "bytes")) return false;

  std::vector<QvRange> list;
  // Ranges that start at or past the end: left out, while the others are
  // served (RFC 9110 14.1.1); when nothing else is left, the reply is 416.
  bool startsPastEnd = false;
  rangeIndex_ = 0;
  for (size_t count = 0;; ++count) {
    // Many small ranges cost the server more than the whole body would
    // (RFC 9110 14.2): the field is then ignored.
    if (count == kMaxRanges) return false;
    size_t comma = rangeSet.find(',');
    std::string piece(rangeSet.substr(0, comma));
    size_t dash = piece.find('-');
    if (dash == std::string::npos) {
      uint64_t n = 0;
      if (!QvNumber::parseStringIntoUInt64(piece, &n)) return false;
      if (n >= length) {
        startsPastEnd = true;
      } else {
        list.push_back(QvMakeRange(n, 1));
      }
    } else {
      uint64_t m = 0, n = 0;
      bool hasLeft = QvNumber::parseStringIntoUInt64(std::string_view(piece).substr(0, dash), &m);
      bool hasRight = QvNumber::parseStringIntoUInt64(std::string_view(piece).substr(dash + 1), &n);
      if (!hasLeft && !hasRight) return false;
      if (!hasLeft) {
        if (n < 1 || n > length) return false;
        list.push_back(QvMakeRange(length - n, n));
      } else if (m >= length) {
        if (hasRight && m > n) return false;
        startsPastEnd = true;
      } else if (!hasRight) {
        list.push_back(QvMakeRange(m, length - m));
      } else {
        if (m > n || n >= length) return false;
        list.push_back(QvMakeRange(m, n - m + 1));
      }
    }
    if (comma == std::string_view::npos) break;
    rangeSet.remove_prefix(comma + 1);
  }
  if (list.empty()) {
    rangesUnsatisfiable_ = startsPastEnd;
    return false;
  }
  std::sort(list.begin(), list.end(),
            [](const QvRange& a, const QvRange& b) { return QvRangeCompare(a, b) < 0; });
  // Sorted by start, two ranges share a byte only if neighbours do.
  for (size_t i = 1; i < list.size(); ++i)
    if (QvIntersectionRange(list[i - 1], list[i]).length > 0) return false;
  if (list.size() > 1 && multipartBodyLength(list, length) > length + kMultipartMargin)
    return false;
  ranges_ = std::move(list);
  return true;
}

HTTPMessagePtr HTTPConnection::newUniRangeResponse(uint64_t contentLength) {
  auto response = HTTPMessage::response(206, std::nullopt, "HTTP/1.1");
  const QvRange& r = ranges_->front();
  response->setHeaderField("Content-Length", std::to_string(r.length));
  response->setHeaderField("Content-Range",
                           "bytes " + rangeText(r) + "/" + std::to_string(contentLength));
  return response;
}

HTTPMessagePtr HTTPConnection::newUnsatisfiableRangeResponse(uint64_t contentLength) {
  // RFC 9110 15.5.17: the current length, so the client can ask again.
  auto response = HTTPMessage::response(416, std::nullopt, "HTTP/1.1");
  response->setHeaderField("Content-Length", "0");
  response->setHeaderField("Content-Range", "bytes */" + std::to_string(contentLength));
  return response;
}

HTTPMessagePtr HTTPConnection::newMultiRangeResponse(uint64_t contentLength) {
  auto response = HTTPMessage::response(206, std::nullopt, "HTTP/1.1");
  rangesBoundry_ = uuidString();
  rangesHeaders_.clear();
  uint64_t total = 0;
  for (const QvRange& r : *ranges_) {
    std::string header = "\r\n--" + rangesBoundry_ + "\r\nContent-Range: bytes " + rangeText(r) +
                         "/" + std::to_string(contentLength) + "\r\n\r\n";
    total += header.size() + r.length;
    rangesHeaders_.push_back(Data::fromString(std::move(header)));
  }
  total += ("\r\n--" + rangesBoundry_ + "--\r\n").size();
  response->setHeaderField("Content-Length", std::to_string(total));
  response->setHeaderField("Content-Type", "multipart/byteranges; boundary=" + rangesBoundry_);
  return response;
}

void HTTPConnection::continueSendingSingleRangeResponseBody() {
  if (!httpResponse_ || !asyncSocket_ || !ranges_) return;
  size_t queued = writeQueueSize();
  if (queued >= kWriteQueueLimit) return;
  const QvRange& r = ranges_->front();
  uint64_t left = r.length - (httpResponse_->offset() - r.location);
  if (left == 0) return;
  auto piece = httpResponse_->readDataOfLength(std::min<uint64_t>(left, kWriteQueueLimit - queued));
  if (!piece || piece->empty()) return;
  writeBodyPiece(*piece, piece->size() == left ? WriteLast : WriteRangeBody);
}

void HTTPConnection::continueSendingMultiRangeResponseBody() {
  if (!httpResponse_ || !asyncSocket_ || !ranges_) return;
  size_t queued = writeQueueSize();
  if (queued >= kWriteQueueLimit) return;
  const QvRange& r = (*ranges_)[rangeIndex_];
  uint64_t left = r.length - (httpResponse_->offset() - r.location);
  if (left > 0) {
    auto piece =
        httpResponse_->readDataOfLength(std::min<uint64_t>(left, kWriteQueueLimit - queued));
    if (piece && !piece->empty()) writeBodyPiece(*piece, WriteRangesBody);
    return;
  }
  ++rangeIndex_;
  if (static_cast<size_t>(rangeIndex_) < ranges_->size()) {
    const QvRange& next = (*ranges_)[rangeIndex_];
    asyncSocket_->writeData(rangesHeaders_[rangeIndex_], kHeadTimeout, WriteResponseHead);
    httpResponse_->setOffset(next.location);
    auto piece =
        httpResponse_->readDataOfLength(std::min<uint64_t>(next.length, kWriteQueueLimit - queued));
    if (piece && !piece->empty()) writeBodyPiece(*piece, WriteRangesBody);
    return;
  }
  asyncSocket_->writeData(Data::fromString("\r\n--" + rangesBoundry_ + "--\r\n"), kHeadTimeout,
                          WriteLast);
}

}  // namespace qv
