// HTTPConnection: Basic and Digest authentication of every request.
#include <openssl/crypto.h>

#include <cstdlib>

#include "http/HTTPAuthenticationRequest.h"
#include "http/HTTPConnection.h"
#include "http/HTTPConnectionLimits.h"
#include "http/NonceRegister.h"
#include "support/QvData.h"
#include "support/Url.h"

namespace qv {
namespace {

constexpr double kErrorReplyTimeout = connection::kHeadTimeout;

bool constantTimeEquals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> utf8Text(const std::string& bytes) {
  // Valid UTF-8 only: anything else is not a credential of ours.
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > bytes.size()) return std::nullopt;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(bytes[i + k]) >> 6) != 2) return std::nullopt;
    i += n;
  }
  return bytes;
}

}  // namespace

std::string HTTPConnection::realm() {
  return "Quorvalis";
}

std::optional<std::string> HTTPConnection::passwordForUser(const std::string& username) {
  if (!user_ || user_->empty()) return std::nullopt;
  if (username == *user_) return password_;
  return std::nullopt;
}

std::string HTTPConnection::generateNonce() {
  return NonceRegister::shared().generateNonce();
}

bool HTTPConnection::hasRecentNonce(const std::string& nonce) {
  return NonceRegister::shared().hasRecentNonce(nonce);
}

bool HTTPConnection::isAuthenticated() {
  staleNonce_ = false;
  HTTPAuthenticationRequest auth(*request_);

  if (!useDigestAccessAuthentication()) {
    if (!auth.isBasic() || !auth.base64Credentials()) return false;
    auto decoded = utf8Text(QvData::base64Decoded(*auth.base64Credentials()));
    if (!decoded) return false;
    size_t colon = decoded->find(':');
    if (colon == std::string::npos) return false;
    auto expected = passwordForUser(decoded->substr(0, colon));
    return expected && constantTimeEquals(*expected, decoded->substr(colon + 1));
  }

  if (!auth.isDigest() || !auth.username()) return false;
  auto password = passwordForUser(*auth.username());
  if (!password) return false;
  auto uri = requestURI();
  // The same target written with or without escapes for the characters a URI
  // cannot hold is the same resource (clients differ in what they put here).
  if (!auth.uri() || !uri ||
      (*auth.uri() != *uri && escapeNonUriCharacters(*auth.uri()) != escapeNonUriCharacters(*uri)))
    return false;
  if (!auth.nonce()) return false;

  bool adoptNonce = !nonce_ || *auth.nonce() != *nonce_;
  bool expired = adoptNonce && !hasRecentNonce(*auth.nonce());

  int64_t nc = std::strtol(auth.nc().value_or("").c_str(), nullptr, 16);
  if (!expired) {
    if (adoptNonce) {
      nonce_ = *auth.nonce();
      lastNC_ = 0;
    }
    if (nc <= lastNC_) return false;
    // The count is used up even if the digest below does not match.
    lastNC_ = nc;
  }

  if (!auth.cnonce() || !auth.qop() || !auth.response()) return false;
  std::string ha1 =
      QvData::md5Hex(*auth.username() + ":" + auth.realm().value_or("") + ":" + *password);
  std::string ha2 = QvData::md5Hex(request_->method() + ":" + *auth.uri());
  std::string expected = QvData::md5Hex(ha1 + ":" + *auth.nonce() + ":" + auth.nc().value_or("") +
                                        ":" + *auth.cnonce() + ":" + *auth.qop() + ":" + ha2);
  bool matches = constantTimeEquals(expected, *auth.response());
  if (expired) {
    // Right credentials on a nonce that has left the register: tell the client
    // its nonce is stale, so it retries with the new one instead of giving up.
    staleNonce_ = matches;
    return false;
  }
  return matches;
}

void HTTPConnection::addDigestAuthChallenge(HTTPMessage& response) {
  std::string challenge =
      "Digest realm=\"" + realm() + "\", qop=\"auth\", nonce=\"" + generateNonce() + "\"";
  if (staleNonce_) challenge += ", stale=TRUE";
  response.setHeaderField("WWW-Authenticate", challenge);
}

void HTTPConnection::addBasicAuthChallenge(HTTPMessage& response) {
  response.setHeaderField("WWW-Authenticate", "Basic realm=\"" + realm() + "\"");
}

void HTTPConnection::handleAuthenticationFailed() {
  auto response = HTTPMessage::response(401, std::nullopt, "HTTP/1.1");
  response->setHeaderField("Content-Length", "0");
  if (useDigestAccessAuthentication()) {
    addDigestAuthChallenge(*response);
  } else {
    addBasicAuthChallenge(*response);
  }
  if (asyncSocket_)
    asyncSocket_->writeData(preprocessErrorResponse(*response), kErrorReplyTimeout, WriteLast);
}

}  // namespace qv
