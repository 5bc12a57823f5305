/*
 * A connection for tests of request bodies: the pieces of a POST or PUT are gathered in body_ and
 * returned as the reply. Other methods go to the base class.
 */
#pragma once

#include <optional>
#include <string>

#include "http/HTTPConnection.h"
#include "responses/HTTPDataResponse.h"

namespace qv::test {

// Accepts PUT and POST bodies and echoes them back as the reply body; serves
// files otherwise.
class EchoConnection : public HTTPConnection {
 public:
  using HTTPConnection::HTTPConnection;
  bool supportsMethodAtPath(const std::string& method,
                            const std::optional<std::string>& path) override {
    return method == "POST" || method == "PUT" ||
           HTTPConnection::supportsMethodAtPath(method, path);
  }
  // Emptied before each body, so that a second request on the same connection does not echo the
  // first one's bytes too.
  void prepareForBodyWithSize(uint64_t) override { body_.clear(); }
  void processBodyData(Data piece) override { body_.append(piece.str()); }
  HTTPResponsePtr httpResponseForMethodURI(const std::string& method,
                                           const std::optional<std::string>& path) override {
    // By now body_ must hold the whole upload, since the reply is made from it here.
    if (method == "POST" || method == "PUT")
      return HTTPDataResponse::create(Data::fromString(body_));
    return HTTPConnection::httpResponseForMethodURI(method, path);
  }

 private:
  std::string body_;
};

}  // namespace qv::test
