#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Data.h"
#include "support/HeaderFields.h"
#include "support/Url.h"

namespace qv {

// One HTTP/1.x message: a request being received line by line, or a response
// head being built and serialised. Request bodies and response bodies never pass
// through here.
class HTTPMessage {
 public:
  // initEmptyRequest
  static std::shared_ptr<HTTPMessage> emptyRequest();
  // initRequestWithMethod:URL:version:
  static std::shared_ptr<HTTPMessage> request(std::string method, std::string url,
                                              std::string version);
  // initResponseWithStatusCode:description:version: (absent description: the
  // standard reason phrase for the code)
  static std::shared_ptr<HTTPMessage> response(int64_t statusCode,
                                               std::optional<std::string> description,
                                               std::string version);
  // The same head as a plain value.
  static HTTPMessage responseHead(int64_t statusCode, std::string_view version = "HTTP/1.1");
  // Makes this such a head, keeping the memory of the texts it held.
  void startResponse(int64_t statusCode, std::string_view version = "HTTP/1.1");

  // Makes this an empty request again. The texts of the previous one keep
  // their memory, so a connection reads its next request mostly without
  // allocating.
  void clear();

  // Appends received bytes of a request head. False when they cannot be part of
  // a well-formed HTTP/1.1 request head; the message is then unusable.
  bool appendData(const Data& data) { return appendData(data.bytes(), data.size()); }
  bool appendData(const uint8_t* bytes, size_t size);
  bool isHeaderComplete() const { return headerComplete_; }
  // The first line of the head has been taken (it may have been refused).
  bool hasRequestLine() const { return sawRequestLine_; }

  // Whether `line` (without its CRLF) is a field line: a token, ":", and a
  // value of visible characters, spaces and tabs; not a folded continuation.
  static bool isFieldLine(std::string_view line);

  const std::string& version() const { return version_; }
  const std::string& method() const { return method_; }
  // The request target as sent, parsed; absent when it is not a valid URL.
  const std::optional<Url>& url() const { return url_; }
  int64_t statusCode() const { return statusCode_; }

  const HeaderFields& allHeaderFields() const { return headers_; }
  std::optional<std::string> headerField(std::string_view name) const { return headers_.get(name); }
  // The value without a copy; null when the field is absent.
  const std::string* headerValue(std::string_view name) const { return headers_.value(name); }
  void setHeaderField(std::string name, std::string value) {
    headers_.set(std::move(name), std::move(value));
  }
  void appendHeaderField(std::string name, std::string value) {
    headers_.append(std::move(name), std::move(value));
  }

  // Start line, CRLF, each field as "name: value" CRLF, CRLF, then the body.
  Data messageData() const;
  // The start line without its CRLF, appended to `out`, and its length.
  void appendStartLine(std::string& out) const;
  size_t startLineSize() const;
  const std::optional<Data>& body() const { return body_; }
  void setBody(Data body) { body_ = std::move(body); }

  static const char* reasonPhrase(int64_t statusCode);

 private:
  bool appendLine(std::string_view line);
  bool parseRequestLine(std::string_view line);
  bool parseFieldLine(std::string_view line);

  bool isRequest_ = true;
  bool headerComplete_ = false;
  bool failed_ = false;
  bool sawRequestLine_ = false;
  std::string pending_;  // bytes of a line not yet terminated by CRLF
  std::string method_;
  std::string target_;
  std::optional<Url> url_;
  std::string version_;
  int64_t statusCode_ = 0;
  std::string reason_;
  HeaderFields headers_;
  std::optional<Data> body_;
};

using HTTPMessagePtr = std::shared_ptr<HTTPMessage>;

}  // namespace qv
