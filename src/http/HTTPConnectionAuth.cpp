// HTTPConnection: Basic and Digest authentication of every request.
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdint>

#include "http/CredentialFailureRegister.h"
#include "http/HTTPAuthenticationRequest.h"
#include "http/HTTPConnection.h"
#include "http/HTTPConnectionLimits.h"
#include "http/HTTPServer.h"
#include "http/NonceRegister.h"
#include "platform/Log.h"
#include "support/QvData.h"
#include "support/Text.h"
#include "support/Url.h"

#define QV_LOG_LEVEL Warn

namespace qv {
namespace {

bool constantTimeEquals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Compares digests of fixed length, so the time taken tells nothing about
// the password, not even its length.
bool constantTimeSecretEquals(const std::string& expected, const std::string& given) {
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

}  // namespace

std::string HTTPConnection::realm() {
  return "Quorvalis";
}

std::optional<std::string> HTTPConnection::passwordForUser(const std::string& username) {
  if (!user_ || user_->empty()) return std::nullopt;
  if (constantTimeEquals(username, *user_)) return password_;
  return std::nullopt;
}

std::string HTTPConnection::generateNonce() {
  return NonceRegister::shared().generateNonce();
}

bool HTTPConnection::hasRecentNonce(const std::string& nonce) {
  return NonceRegister::shared().checkNonce(nonce).freshness == NonceRegister::Freshness::Fresh;
}

bool HTTPConnection::acceptsBasicAuthentication() {
  return !useDigestAccessAuthentication() || (asyncSocket_ && asyncSocket_->isSecure());
}

bool HTTPConnection::isAuthenticated() {
  flags_.staleNonce = false;
  flags_.refusedForSeconds.reset();
  // Guessing passwords costs time: an address that failed too often is not
  // checked at all for a while. The address is looked up only while some
  // address has failed lately.
  std::shared_ptr<HTTPServer> server = config_ ? config_->server() : nullptr;
  CredentialFailureRegister* failures = server ? &server->credentialFailures() : nullptr;
  std::string address;
  if (failures && failures->holdsAnyAddress() && asyncSocket_) {
    address = asyncSocket_->connectedHost();
    if (auto wait = failures->refusal(address)) {
      flags_.refusedForSeconds = wait->count();
      return false;
    }
  }
  CredentialCheck check = checkCredentials();
  if (check == CredentialCheck::Failed && failures && asyncSocket_) {
    if (address.empty()) address = asyncSocket_->connectedHost();
    if (!address.empty() && failures->recordFailure(address))
      QV_LOG_WARN(
          "HTTPConnection: {} failed credential checks from {} within {} s: its requests are "
          "refused until {} s pass without another",
          CredentialFailureRegister::kFailureLimit, address,
          CredentialFailureRegister::kWindow.count(), CredentialFailureRegister::kWindow.count());
  }
  return check == CredentialCheck::Passed;
}

HTTPConnection::CredentialCheck HTTPConnection::checkCredentials() {
  constexpr CredentialCheck kNotChecked = CredentialCheck::NotChecked;
  const std::string* authorization = request_->headerValue("Authorization");
  if (!authorization) return kNotChecked;
  HTTPAuthenticationRequest auth(*authorization);

  if (auth.isBasic()) {
    if (!acceptsBasicAuthentication()) return kNotChecked;
    auto credentials = auth.basicCredentials();
    if (!credentials) return kNotChecked;
    // The password is compared even for an unknown user: no faster answer.
    auto expected = passwordForUser(credentials->user);
    bool passwordMatches = constantTimeSecretEquals(expected.value_or(""), credentials->password);
    return expected && passwordMatches ? CredentialCheck::Passed : CredentialCheck::Failed;
  }
  if (!useDigestAccessAuthentication()) return kNotChecked;

  if (!auth.isDigest() || !auth.username() || !auth.nonce() || !auth.cnonce() || !auth.qop() ||
      !auth.response())
    return kNotChecked;
  // Only the MD5 variant exists here, under our own realm: an answer computed
  // for anything else must not pass for one.
  if (auth.realm() != realm()) return kNotChecked;
  if (auth.algorithm() && !equalsIgnoringCase(*auth.algorithm(), "MD5")) return kNotChecked;
  auto uri = requestURI();
  // The same target written with or without escapes for the characters a URI
  // cannot hold is the same resource (clients differ in what they put here).
  if (!auth.uri() || !uri ||
      (*auth.uri() != *uri && escapeNonUriCharacters(*auth.uri()) != escapeNonUriCharacters(*uri)))
    return kNotChecked;
  std::optional<uint64_t> nc = auth.nonceCount();
  if (!nc) return kNotChecked;
  NonceRegister& nonces = NonceRegister::shared();
  // A connection mostly sends the nonce it adopted again: its seal was
  // checked then, only its freshness can have changed.
  NonceRegister::NonceCheck nonce =
      digest_.adoptedNonce && *auth.nonce() == digest_.adoptedNonceText
          ? nonces.checkIssued(*digest_.adoptedNonce)
          : nonces.checkNonce(*auth.nonce());
  // A nonce of another run, or none of ours: the client is challenged anew.
  if (nonce.freshness == NonceRegister::Freshness::Invalid) return kNotChecked;

  // The response is computed whether or not the user name is ours, so a wrong
  // name takes as long to refuse as a wrong password.
  std::optional<std::string> password = passwordForUser(std::string(*auth.username()));
  std::string_view secret = password    ? std::string_view(*password)
                            : password_ ? std::string_view(*password_)
                                        : std::string_view();
  auto ha1 = QvData::md5HexJoined({*auth.username(), *auth.realm(), secret});
  auto ha2 = QvData::md5HexJoined({request_->method(), *auth.uri()});
  auto expected =
      QvData::md5HexJoined({std::string_view(ha1.data(), ha1.size()), *auth.nonce(), *auth.nc(),
                            *auth.cnonce(), *auth.qop(), std::string_view(ha2.data(), ha2.size())});
  bool responseMatches =
      auth.response()->size() == expected.size() &&
      CRYPTO_memcmp(expected.data(), auth.response()->data(), expected.size()) == 0;
  if (!password || !responseMatches) return CredentialCheck::Failed;

  // A nonce past its lifetime stays usable only on the connection that
  // adopted it while it was fresh, and only while the replay table still
  // knows it.
  bool fresh = nonce.freshness == NonceRegister::Freshness::Fresh;
  bool adopted = digest_.adoptedNonce == nonce.serial;
  if (!fresh && !adopted) {
    flags_.staleNonce = true;  // right credentials: the client retries with the new nonce
    return kNotChecked;
  }
  switch (nonces.useNonceCount(nonce.serial, *nc, fresh)) {
    case NonceRegister::CountUse::Accepted:
      digest_.adoptedNonce = nonce.serial;
      digest_.adoptedNonceText = *auth.nonce();
      return CredentialCheck::Passed;
    case NonceRegister::CountUse::Unknown:
      flags_.staleNonce = true;
      return kNotChecked;
    case NonceRegister::CountUse::Replayed:
      return kNotChecked;
  }
  return kNotChecked;
}

void HTTPConnection::addDigestAuthChallenge(HeaderFields& fields) {
  std::string challenge =
      "Digest realm=\"" + realm() + "\", qop=\"auth\", nonce=\"" + generateNonce() + "\"";
  if (flags_.staleNonce) challenge += ", stale=TRUE";
  fields.append("WWW-Authenticate", challenge);
}

void HTTPConnection::addBasicAuthChallenge(HeaderFields& fields) {
  fields.append("WWW-Authenticate", "Basic realm=\"" + realm() + "\"");
}

void HTTPConnection::handleAuthenticationFailed() {
  HeaderFields fields;
  if (flags_.refusedForSeconds) {
    // No challenge: no credentials are taken from this address for now.
    fields.set("Retry-After", std::to_string(*flags_.refusedForSeconds));
    sendStatusReply(429, fields);
    return;
  }
  // One field line per challenge, Digest first: a client that speaks both
  // takes the one that never sends the password.
  if (useDigestAccessAuthentication()) addDigestAuthChallenge(fields);
  if (acceptsBasicAuthentication()) addBasicAuthChallenge(fields);
  sendStatusReply(401, fields);
}

}  // namespace qv
