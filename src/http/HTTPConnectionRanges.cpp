// HTTPConnection: byte-range requests, answered with one range or a
// multipart/byteranges body; an invalid "Range" field is ignored, and one
// whose every range starts past the end is answered 416.
#include <algorithm>

#include "http/ByteRanges.h"
#include "http/HTTPConnection.h"
#include "http/HTTPConnectionLimits.h"
#include "platform/Uuid.h"

namespace qv {
namespace {
using connection::kHeadTimeout;
using connection::kWriteQueueLimit;
}  // namespace

bool HTTPConnection::parseRangeRequestWithContentLength(const std::string& field, uint64_t length) {
  ByteRangeSet set = parseRangeField(field, length);
  range_.index = 0;
  range_.unsatisfiable = set.unsatisfiable;
  if (set.ranges.empty()) {
    range_.ranges.reset();
    return false;
  }
  range_.ranges = std::move(set.ranges);
  return true;
}

HTTPMessagePtr HTTPConnection::newUniRangeResponse(uint64_t contentLength) {
  auto response = HTTPMessage::response(206, std::nullopt, "HTTP/1.1");
  const QvRange& r = range_.ranges->front();
  response->setHeaderField("Content-Length", std::to_string(r.length));
  response->setHeaderField("Content-Range",
                           "bytes " + byteRangeText(r) + "/" + std::to_string(contentLength));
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
  range_.boundary = uuidString();
  range_.partHeads.clear();
  uint64_t total = 0;
  for (const QvRange& r : *range_.ranges) {
    std::string header = "\r\n--" + range_.boundary + "\r\nContent-Range: bytes " +
                         byteRangeText(r) + "/" + std::to_string(contentLength) + "\r\n\r\n";
    total += header.size() + r.length;
    range_.partHeads.push_back(Data::fromString(std::move(header)));
  }
  total += ("\r\n--" + range_.boundary + "--\r\n").size();
  response->setHeaderField("Content-Length", std::to_string(total));
  response->setHeaderField("Content-Type", "multipart/byteranges; boundary=" + range_.boundary);
  return response;
}

void HTTPConnection::continueSendingSingleRangeResponseBody() {
  if (!httpResponse_ || !asyncSocket_ || !range_.ranges) return;
  size_t queued = writeQueueSize();
  if (queued >= kWriteQueueLimit) return;
  const QvRange& r = range_.ranges->front();
  uint64_t left = r.length - (httpResponse_->offset() - r.location);
  if (left == 0) return;
  auto piece = httpResponse_->readDataOfLength(std::min<uint64_t>(left, kWriteQueueLimit - queued));
  if (!piece || piece->empty()) return;
  writeBodyPiece(*piece, piece->size() == left ? WriteLast : WriteRangeBody);
}

void HTTPConnection::continueSendingMultiRangeResponseBody() {
  if (!httpResponse_ || !asyncSocket_ || !range_.ranges) return;
  size_t queued = writeQueueSize();
  if (queued >= kWriteQueueLimit) return;
  const QvRange& r = (*range_.ranges)[range_.index];
  uint64_t left = r.length - (httpResponse_->offset() - r.location);
  if (left > 0) {
    auto piece =
        httpResponse_->readDataOfLength(std::min<uint64_t>(left, kWriteQueueLimit - queued));
    if (piece && !piece->empty()) writeBodyPiece(*piece, WriteRangesBody);
    return;
  }
  ++range_.index;
  if (static_cast<size_t>(range_.index) < range_.ranges->size()) {
    const QvRange& next = (*range_.ranges)[range_.index];
    asyncSocket_->writeData(range_.partHeads[range_.index], kHeadTimeout, WriteResponseHead);
    httpResponse_->setOffset(next.location);
    auto piece =
        httpResponse_->readDataOfLength(std::min<uint64_t>(next.length, kWriteQueueLimit - queued));
    if (piece && !piece->empty()) writeBodyPiece(*piece, WriteRangesBody);
    return;
  }
  asyncSocket_->writeData(Data::fromString("\r\n--" + range_.boundary + "--\r\n"), kHeadTimeout,
                          WriteLast);
}

}  // namespace qv
