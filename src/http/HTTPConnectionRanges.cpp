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
constexpr size_t kWriteQueueLimit = connection::kMaxBodyPiece;
}  // namespace

// True leaves at least one range in ranges_, which the senders index without checking. False
// clears ranges_, and rangesUnsatisfiable_ then tells sendResponseHeadersAndBody whether a 416 may
// be due or the field is simply ignored.
bool HTTPConnection::parseRangeRequestWithContentLength(const std::string& field, uint64_t length) {
  ByteRangeSet set = parseRangeField(field, length);
  rangeIndex_ = 0;
  rangesUnsatisfiable_ = set.unsatisfiable;
  if (set.ranges.empty()) {
    ranges_.reset();
    return false;
  }
  ranges_ = std::move(set.ranges);
  return true;
}

HTTPMessagePtr HTTPConnection::newUniRangeResponse(uint64_t contentLength) {
  auto response = HTTPMessage::response(206, std::nullopt, "HTTP/1.1");
  const QvRange& r = ranges_->front();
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

// Part headers are built now because Content-Length must count them before any is sent. With a
// boundary of B bytes, ranges 0-99 and 200-299 of 1000 give headers of 40+B and 43+B, 200 data
// bytes and a closing line of 8+B: 291+3B in total.
HTTPMessagePtr HTTPConnection::newMultiRangeResponse(uint64_t contentLength) {
  auto response = HTTPMessage::response(206, std::nullopt, "HTTP/1.1");
  rangesBoundry_ = uuidString();
  rangesHeaders_.clear();
  uint64_t total = 0;
  for (const QvRange& r : *ranges_) {
    std::string header = "\r\n--" + rangesBoundry_ + "\r\nContent-Range: bytes " +
                         byteRangeText(r) + "/" + std::to_string(contentLength) + "\r\n\r\n";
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
  // The response's offset is the only record of progress. For location 1000 and length 600000, a
  // first piece of 524288 moves it to 525288, leaving 75712.
  uint64_t left = r.length - (httpResponse_->offset() - r.location);
  if (left == 0) return;
  auto piece = httpResponse_->readDataOfLength(std::min<uint64_t>(left, kWriteQueueLimit - queued));
  if (!piece || piece->empty()) return;
  // WriteLast ends the reply, so it goes only on the piece that completes the range; after a
  // shorter one, WriteRangeBody brings control back here.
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
    // Even a range's final piece is tagged WriteRangesBody: its completion calls this method
    // again, which then finds nothing left and moves on.
    if (piece && !piece->empty()) writeBodyPiece(*piece, WriteRangesBody);
    return;
  }
  ++rangeIndex_;
  if (static_cast<size_t>(rangeIndex_) < ranges_->size()) {
    const QvRange& next = (*ranges_)[rangeIndex_];
    // The part header must be queued before its data. It is not counted in writeQueueSize, and its
    // tag triggers no further step when written.
    asyncSocket_->writeData(rangesHeaders_[rangeIndex_], kHeadTimeout, WriteResponseHead);
    httpResponse_->setOffset(next.location);
    auto piece =
        httpResponse_->readDataOfLength(std::min<uint64_t>(next.length, kWriteQueueLimit - queued));
    if (piece && !piece->empty()) writeBodyPiece(*piece, WriteRangesBody);
    return;
  }
  // After the last range only the closing boundary remains, and its WriteLast tag finishes the
  // reply.
  asyncSocket_->writeData(Data::fromString("\r\n--" + rangesBoundry_ + "--\r\n"), kHeadTimeout,
                          WriteLast);
}

}  // namespace qv
