#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/HTTPMessage.h"

namespace qv {

// The parts of a request's "Authorization" field.
class HTTPAuthenticationRequest {
 public:
  explicit HTTPAuthenticationRequest(const HTTPMessage& request);

  bool isBasic() const { return isBasic_; }
  bool isDigest() const { return isDigest_; }
  const std::optional<std::string>& base64Credentials() const { return base64Credentials_; }
  const std::optional<std::string>& username() const { return username_; }
  const std::optional<std::string>& realm() const { return realm_; }
  const std::optional<std::string>& nonce() const { return nonce_; }
  const std::optional<std::string>& uri() const { return uri_; }
  const std::optional<std::string>& qop() const { return qop_; }
  const std::optional<std::string>& nc() const { return nc_; }
  const std::optional<std::string>& cnonce() const { return cnonce_; }
  const std::optional<std::string>& response() const { return response_; }
  const std::optional<std::string>& algorithm() const { return algorithm_; }

  static std::optional<std::string> quotedSubHeaderFieldValueFromHeaderFieldValue(
      std::string_view param, std::string_view header);
  static std::optional<std::string> nonquotedSubHeaderFieldValueFromHeaderFieldValue(
      std::string_view param, std::string_view header);

 private:
  static std::optional<std::string> tokenOrQuoted(std::string_view param, std::string_view header);

  bool isBasic_ = false;
  bool isDigest_ = false;
  std::optional<std::string> base64Credentials_;
  std::optional<std::string> username_;
  std::optional<std::string> realm_;
  std::optional<std::string> nonce_;
  std::optional<std::string> uri_;
  std::optional<std::string> qop_;
  std::optional<std::string> nc_;
  std::optional<std::string> cnonce_;
  std::optional<std::string> response_;
  std::optional<std::string> algorithm_;
};

}  // namespace qv
