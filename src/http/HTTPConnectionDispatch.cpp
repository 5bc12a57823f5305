// HTTPConnection: dispatch of a complete request, the error replies, the
// fields every reply carries and the keep-alive rule.
#include <algorithm>
#include <ctime>
#include <exception>

#include "http/HTTPConnection.h"
#include "http/HTTPConnectionLimits.h"
#include "http/HTTPServer.h"
#include "http/KeepAlive.h"
#include "platform/Log.h"
#include "support/HttpDate.h"
#include "support/Text.h"

#define QV_LOG_LEVEL Warn

namespace qv {
namespace {
constexpr double kErrorReplyTimeout = connection::kHeadTimeout;

std::string uriText(const std::optional<std::string>& uri) {
  return uri ? *uri : "(null)";
}
}  // namespace

bool HTTPConnection::admitRequest(bool bodyFollows) {
  flags_.admitted = false;
  noteRequestStart();
  // A refusal is answered before the announced body is read; the connection
  // then closes, since the unread body cannot be told from a next request,
  // unless the body is small enough to be read past (leaveBodyUnread).
  const std::string& version = request_->version();
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    if (bodyFollows) flags_.closeAfterReply = flags_.bodyUnread = true;
    handleVersionNotSupported(version);
    return false;
  }
  if (isPasswordProtected(requestURI()) && !isAuthenticated()) {
    // Most clients send their first upload without credentials and learn the
    // challenge from this reply: a small body is read past, so the retry
    // needs no new connection (nor, over TLS, a new handshake).
    if (bodyFollows) leaveBodyUnread();
    handleAuthenticationFailed();
    return false;
  }
  flags_.admitted = true;
  return true;
}

void HTTPConnection::replyToHTTPRequest() {
  // Reading admits every request when its head is complete; the check is made
  // here only for a request that did not come that way.
  if (!flags_.admitted && !admitRequest(false)) return;
  std::optional<std::string> uri = requestURI();
  // Only a request that asks to switch protocols costs the lookup.
  if (request_->headerValue("Upgrade")) {
    std::shared_ptr<HTTPServer> server = config_ ? config_->server() : nullptr;
    if (UpgradeHandlerPtr handler = server ? server->upgradeHandlerFor(*request_) : nullptr) {
      handOverTo(*handler);
      return;
    }
  }
  try {
    httpResponse_ = httpResponseForMethodURI(request_->method(), uri);
  } catch (const std::exception& error) {
    // A fault of ours, not a missing resource: the client must not take it
    // for one.
    QV_LOG_ERROR("HTTPConnection[{}]: Error 500 - {} ({})", fmt::ptr(this), error.what(),
                 uriText(uri));
    sendStatusReply(500);
    return;
  }
  if (!httpResponse_) {
    handleResourceNotFound();
    return;
  }
  sendResponseHeadersAndBody();
}

void HTTPConnection::handOverTo(UpgradeHandler& handler) {
  if (!asyncSocket_) return;
  if (!handler.takeOver(request_, asyncSocket_)) {
    handleResourceNotFound();
    return;
  }
  if (asyncSocket_->delegate().get() == this) {
    QV_LOG_WARN("HTTPConnection[{}]: The upgrade handler did not take the socket over",
                fmt::ptr(this));
    asyncSocket_->disconnect();
    return;
  }
  // The socket is the handler's now: this connection ends without closing it.
  asyncSocket_.reset();
  die();
}

void HTTPConnection::sendStatusReply(int64_t status, const HeaderFields& fields, bool close) {
  auto response = HTTPMessage::response(status, std::nullopt, "HTTP/1.1");
  response->setHeaderField("Content-Length", "0");
  // Appended, not set: a field may come more than once (one challenge each).
  for (const auto& [name, value] : fields.items()) response->appendHeaderField(name, value);
  if (close) response->setHeaderField("Connection", "close");
  if (asyncSocket_)
    asyncSocket_->writeData(preprocessResponse(*response), kErrorReplyTimeout,
                            close ? WriteLastAndClose : WriteLast);
}

void HTTPConnection::handleVersionNotSupported(const std::string& version) {
  QV_LOG_WARN("HTTP Server: Error 505 - Version Not Supported: {} ({})", version,
              uriText(requestURI()));
  sendStatusReply(505);
}

void HTTPConnection::handleInvalidRequest(const std::optional<Data>&) {
  QV_LOG_WARN("HTTP Server: Error 400 - Bad Request ({})", uriText(requestURI()));
  sendStatusReply(400, {}, true);
}

void HTTPConnection::handleUnknownMethod(const std::string& method) {
  QV_LOG_WARN("HTTP Server: Error 405 - Method Not Allowed: {} ({})", method,
              uriText(requestURI()));
  sendStatusReply(405, {}, true);
}

void HTTPConnection::handleResourceNotFound() {
  sendStatusReply(404);
}

Data HTTPConnection::preprocessResponse(HTTPMessage& response) {
  // The fields are gathered as views of texts that outlive this call (the
  // message's, the response's, literals, the date of this second), then
  // written once into one buffer. A field set again keeps its place and takes
  // the new value.
  auto& fields = scratch_.fields;
  fields.clear();
  auto find = [&](std::string_view name) {
    return std::find_if(fields.begin(), fields.end(),
                        [&](const auto& field) { return equalsIgnoringCase(field.first, name); });
  };
  auto set = [&](std::string_view name, std::string_view value) {
    if (auto field = find(name); field != fields.end()) {
      field->second = value;
    } else {
      fields.emplace_back(name, value);
    }
  };
  for (const auto& [name, value] : response.allHeaderFields().items())
    fields.emplace_back(name, value);
  set("Date", dateAsString(std::chrono::system_clock::now()));
  set("Accept-Ranges", "bytes");
  // A client that asked for the close is told it comes, as is any other.
  if (flags_.closeAfterReply || shouldDie()) set("Connection", "close");
  if (httpResponse_) {
    for (const auto& [name, value] : httpResponse_->httpHeaders().items()) {
      // A multi-range head's own type names its boundary and stays.
      if (equalsIgnoringCase(name, "Content-Type") && find(name) != fields.end()) continue;
      set(name, value);
    }
  }

  noteReplyHead(response);

  size_t size = response.startLineSize() + 4 + (response.body() ? response.body()->size() : 0);
  for (const auto& [name, value] : fields) size += name.size() + value.size() + 4;
  // The buffer of the previous head is used again once the socket has let go
  // of it.
  if (!scratch_.headBuffer || scratch_.headBuffer.use_count() > 1)
    scratch_.headBuffer = std::make_shared<std::string>();
  std::string& head = *scratch_.headBuffer;
  head.clear();
  head.reserve(size);
  response.appendStartLine(head);
  head += "\r\n";
  for (const auto& [name, value] : fields) head.append(name).append(": ").append(value) += "\r\n";
  head += "\r\n";
  if (response.body()) head.append(response.body()->str());
  return Data::view(scratch_.headBuffer, head.data(), head.size());
}

std::string_view HTTPConnection::dateAsString(std::chrono::system_clock::time_point date) {
  // Written once a second per thread: every reply carries one.
  std::time_t t = std::chrono::system_clock::to_time_t(date);
  thread_local std::time_t cachedTime = -1;
  thread_local std::string cached;
  if (t == cachedTime) return cached;
  cached.clear();
  appendHttpDate(cached, t);
  cachedTime = t;
  return cached;
}

bool HTTPConnection::shouldDie() {
  if (!request_) return false;
  const std::string& version = request_->version();
  const std::string* connection = request_->headerValue("Connection");
  return clientAsksToClose(
      version, connection ? std::optional<std::string_view>(*connection) : std::nullopt);
}

void HTTPConnection::finishResponse() {
  request_.reset();
  httpResponse_.reset();
}

}  // namespace qv
