#include "http/HTTPMessage.h"

#include <fmt/format.h>

#include <algorithm>

#include "support/Text.h"

namespace qv {

namespace {

bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

// HTTP-version = "HTTP/" DIGIT "." DIGIT, case-sensitive.
bool isVersion(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return text.size() == 8 && text.starts_with("HTTP/") && digit(text[5]) && text[6] == '.' &&
         digit(text[7]);
}

// Field values: visible characters, SP, HT and obs-text; no other control byte.
bool isFieldValue(std::string_view text) {
  for (unsigned char c : text)
    if (isControl(c) && c != '\t') return false;
  return true;
}

// The name and the value without surrounding blanks of a field line, or
// absent when it is none.
std::optional<std::pair<std::string_view, std::string_view>> splitFieldLine(std::string_view line) {
  // Obsolete line folding: a continuation line starts with white space.
  if (line.empty() || line.front() == ' ' || line.front() == '\t') return std::nullopt;
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(0, colon);
  // No white space is allowed between the name and the colon.
  if (!isToken(name)) return std::nullopt;
  std::string_view value = trimBlanks(line.substr(colon + 1));
  if (!isFieldValue(value)) return std::nullopt;
  return std::pair(name, value);
}

}  // namespace

std::shared_ptr<HTTPMessage> HTTPMessage::emptyRequest() {
  return std::make_shared<HTTPMessage>();
}

std::shared_ptr<HTTPMessage> HTTPMessage::request(std::string method, std::string url,
                                                  std::string version) {
  auto message = std::make_shared<HTTPMessage>();
  message->method_ = std::move(method);
  message->url_ = Url::parseRequestTarget(url);
  message->target_ = std::move(url);
  message->version_ = std::move(version);
  // Built from its parts, the head is whole: nothing is to be appended.
  message->sawRequestLine_ = true;
  message->headerComplete_ = true;
  return message;
}

std::shared_ptr<HTTPMessage> HTTPMessage::response(int64_t statusCode,
                                                   std::optional<std::string> description,
                                                   std::string version) {
  auto message = std::make_shared<HTTPMessage>(responseHead(statusCode, version));
  if (description) message->reason_ = std::move(*description);
  return message;
}

HTTPMessage HTTPMessage::responseHead(int64_t statusCode, std::string_view version) {
  HTTPMessage message;
  message.startResponse(statusCode, version);
  return message;
}

void HTTPMessage::startResponse(int64_t statusCode, std::string_view version) {
  clear();
  isRequest_ = false;
  statusCode_ = statusCode;
  reason_ = reasonPhrase(statusCode);
  version_ = version;
}

void HTTPMessage::clear() {
  isRequest_ = true;
  headerComplete_ = false;
  failed_ = false;
  sawRequestLine_ = false;
  pending_.clear();
  method_.clear();
  target_.clear();
  url_.reset();
  version_.clear();
  statusCode_ = 0;
  reason_.clear();
  headers_.clear();
  body_.reset();
}

bool HTTPMessage::appendData(const uint8_t* bytes, size_t size) {
  if (failed_ || !isRequest_ || headerComplete_) {
    failed_ = true;
    return false;
  }
  // The usual case, one whole line as the socket hands it over: parsed where
  // it lies, without gathering it byte by byte.
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  if (pending_.empty() && text.ends_with("\r\n")) {
    std::string_view line = text.substr(0, size - 2);
    // One pass over the line: find_first_of would search the set once per byte.
    bool plain = std::none_of(line.begin(), line.end(),
                              [](char c) { return c == '\0' || c == '\r' || c == '\n'; });
    if (plain) {
      if (appendLine(line)) return true;
      failed_ = true;
      return false;
    }
  }
  for (size_t i = 0; i < size; ++i) {
    char c = static_cast<char>(bytes[i]);
    // Bytes after the empty line that ends the head belong to no head.
    if (headerComplete_ || c == '\0' ||
        (!pending_.empty() && pending_.back() == '\r' && c != '\n')) {
      failed_ = true;
      return false;
    }
    if (c != '\n') {
      pending_ += c;
      continue;
    }
    // A line ends only in CRLF; a bare LF is refused.
    if (pending_.empty() || pending_.back() != '\r') {
      failed_ = true;
      return false;
    }
    pending_.pop_back();
    std::string line = std::move(pending_);
    pending_.clear();
    if (!appendLine(line)) {
      failed_ = true;
      return false;
    }
  }
  return true;
}

bool HTTPMessage::appendLine(std::string_view line) {
  if (!sawRequestLine_) {
    // Empty lines before the request line are left over from a previous
    // message and are ignored.
    if (line.empty()) return true;
    sawRequestLine_ = true;
    return parseRequestLine(line);
  }
  if (line.empty()) {
    headerComplete_ = true;
    return true;
  }
  return parseFieldLine(line);
}

bool HTTPMessage::parseRequestLine(std::string_view line) {
  auto firstSpace = line.find(' ');
  if (firstSpace == std::string_view::npos) return false;
  auto secondSpace = line.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return false;
  std::string_view method = line.substr(0, firstSpace);
  std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  std::string_view version = line.substr(secondSpace + 1);
  if (!isToken(method) || !isVersion(version)) return false;
  // A target is taken only as it is written: one with a fragment, a space or
  // a byte no URI holds is refused, not cut down or read as some other name.
  std::optional<RequestTargetForm> form = requestTargetForm(target);
  if (!form) return false;
  if ((*form == RequestTargetForm::Authority) != (method == "CONNECT")) return false;
  if (*form == RequestTargetForm::Asterisk && method != "OPTIONS") return false;
  method_.assign(method);
  target_.assign(target);
  version_.assign(version);
  url_ = Url::parseRequestTarget(target_);
  return true;
}

bool HTTPMessage::isFieldLine(std::string_view line) {
  return splitFieldLine(line).has_value();
}

bool HTTPMessage::parseFieldLine(std::string_view line) {
  auto field = splitFieldLine(line);
  if (!field) return false;
  headers_.add(field->first, field->second);
  return true;
}

size_t HTTPMessage::startLineSize() const {
  if (isRequest_) return method_.size() + target_.size() + version_.size() + 2;
  return version_.size() + fmt::formatted_size(" {} ", statusCode_) + reason_.size();
}

void HTTPMessage::appendStartLine(std::string& out) const {
  if (isRequest_) {
    out.append(method_).append(" ").append(target_).append(" ").append(version_);
  } else {
    char status[24];
    auto end = fmt::format_to(status, " {} ", statusCode_);
    out.append(version_).append(status, end).append(reason_);
  }
}

Data HTTPMessage::messageData() const {
  // One buffer of the exact size, filled once.
  size_t size = startLineSize() + 4 + (body_ ? body_->size() : 0);
  for (const auto& [name, value] : headers_.items()) size += name.size() + value.size() + 4;
  std::string head;
  head.reserve(size);
  appendStartLine(head);
  head += "\r\n";
  for (const auto& [name, value] : headers_.items()) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  if (body_) head.append(body_->str());
  return Data::fromString(std::move(head));
}

const char* HTTPMessage::reasonPhrase(int64_t statusCode) {
  switch (statusCode) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    default:
      return "Unknown";
  }
}

}  // namespace qv
