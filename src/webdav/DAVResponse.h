#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Data.h"
#include "responses/HTTPResponse.h"
#include "support/HeaderFields.h"

namespace qv {

// The response to OPTIONS, PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK and
// UNLOCK. All
// the work happens while it is created: it reads the request headers, parses
// the XML body, inspects and changes the files below the root, and keeps a
// status, extra header fields and an optional body held in memory.
class DAVResponse : public HTTPResponse {
 public:
  // initWithMethod:headers:bodyData:resourcePath:rootPath: — absent when the
  // request is to be answered 404 Not Found. `resourcePath` is relative to
  // `rootPath`, without a leading separator, empty for the root itself.
  // `secure`: the request came over TLS, so a "Destination" must be https.
  static std::shared_ptr<DAVResponse> create(const std::string& method, const HeaderFields& headers,
                                             const std::optional<Data>& bodyData,
                                             const std::string& resourcePath,
                                             const std::string& rootPath, bool secure = false);

  uint64_t contentLength() override { return data_ ? data_->size() : 0; }
  uint64_t offset() override { return offset_; }
  void setOffset(uint64_t offset) override { offset_ = offset; }
  std::optional<Data> readDataOfLength(uint64_t length) override;
  bool isDone() override { return !data_ || offset_ == data_->size(); }
  int64_t status() override { return status_; }
  const HeaderFields& httpHeaders() override { return headers_; }

 private:
  // What every branch works from.
  struct Request {
    const std::string& method;
    const HeaderFields& headers;
    const std::optional<Data>& body;
    const std::string& resourcePath;
    std::string rootPath;  // standardised
    std::string fullPath;  // rootPath joined with resourcePath, standardised
    bool contained;        // fullPath is the root or lies below it
    bool secure;           // the request came over TLS
  };

  DAVResponse() = default;

  // Each branch answers false when the request is to be answered 404.
  bool handleOptions(const Request& request);
  bool handlePropfind(const Request& request);
  bool handleProppatch(const Request& request);
  bool handleMkcol(const Request& request);
  bool handleCopyOrMove(const Request& request);
  bool handleLock(const Request& request);
  bool handleUnlock(const Request& request);

  void setXMLBody(std::string document);

  int64_t status_ = 200;
  HeaderFields headers_;
  std::optional<Data> data_;
  uint64_t offset_ = 0;
};

}  // namespace qv
