// HTTPConnection: what the access log is told of each answered request.
#include <utility>

#include "http/AccessLog.h"
#include "http/HTTPConnection.h"
#include "support/Text.h"

namespace qv {

void HTTPConnection::noteRequestStart() {
  if (accessNote_.started != std::chrono::steady_clock::time_point{}) return;
  accessNote_.started = std::chrono::steady_clock::now();
  accessNote_.received = std::chrono::system_clock::now();
}

void HTTPConnection::noteReplyHead(const HTTPMessage& head) {
  // A reply refused before its head was complete starts with its answer.
  noteRequestStart();
  int64_t status = head.statusCode();
  accessNote_.status = status;
  accessNote_.announcedBytes = 0;
  accessNote_.chunked = false;
  bool bodiless =
      status < 200 || status == 204 || status == 304 || (request_ && request_->method() == "HEAD");
  if (bodiless) return;
  for (const auto& [name, value] : scratch_.fields) {
    if (equalsIgnoringCase(name, "Content-Length")) {
      uint64_t length = 0;
      for (char c : value) {
        if (c < '0' || c > '9') break;
        length = length * 10 + static_cast<uint64_t>(c - '0');
      }
      accessNote_.announcedBytes = length;
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      accessNote_.chunked = true;
    }
  }
}

void HTTPConnection::logReply(bool complete) {
  AccessNote note = std::exchange(accessNote_, AccessNote{});
  if (note.status == 0) return;
  std::shared_ptr<AccessLog> log = AccessLog::installed();
  if (!log) return;
  AccessRecord record;
  record.clientAddress = clientAddress_;
  record.received = note.received;
  record.status = note.status;
  // A reply cut short counts what the socket took of it.
  record.bodyBytes = complete && !note.chunked ? note.announcedBytes : note.writtenBytes;
  record.duration = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - note.started);
  if (request_) {
    record.method = request_->method();
    record.target = requestURI().value_or("-");
    record.version = request_->version();
    record.referer = request_->headerField("Referer");
    record.userAgent = request_->headerField("User-Agent");
    // Only a request that passed the credential check has a user.
    if (flags_.admitted && user_ && isPasswordProtected(requestURI())) record.user = *user_;
  }
  log->append(formatAccessLine(record));
}

}  // namespace qv
