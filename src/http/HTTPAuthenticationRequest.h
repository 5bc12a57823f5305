#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The parts of a request's "Authorization" field value. Every part is a view
// into the value, which must outlive this object.
class HTTPAuthenticationRequest {
 public:
  using Part = std::optional<std::string_view>;

  explicit HTTPAuthenticationRequest(std::string_view authorization);

  bool isBasic() const { return isBasic_; }
  bool isDigest() const { return isDigest_; }
  const Part& base64Credentials() const { return base64Credentials_; }
  const Part& username() const { return username_; }
  const Part& realm() const { return realm_; }
  const Part& nonce() const { return nonce_; }
  const Part& uri() const { return uri_; }
  const Part& qop() const { return qop_; }
  const Part& nc() const { return nc_; }
  const Part& cnonce() const { return cnonce_; }
  const Part& response() const { return response_; }
  const Part& algorithm() const { return algorithm_; }

  // The nonce count of a Digest answer: 1 to 16 hexadecimal digits (clients
  // send 8), never 0; absent otherwise.
  std::optional<uint64_t> nonceCount() const;

  // The user and password of Basic credentials: the Base64 text must decode
  // to UTF-8 holding a ":" (the user is what comes before the first one).
  struct BasicCredentials {
    std::string user;
    std::string password;
  };
  std::optional<BasicCredentials> basicCredentials() const;

 private:
  void parseDigestParameters(std::string_view list);
  Part* partNamed(std::string_view name);

  bool isBasic_ = false;
  bool isDigest_ = false;
  Part base64Credentials_;
  Part username_;
  Part realm_;
  Part nonce_;
  Part uri_;
  Part qop_;
  Part nc_;
  Part cnonce_;
  Part response_;
  Part algorithm_;
};

}  // namespace qv
