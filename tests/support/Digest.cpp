/*
 * Builds digest login headers by hand, so that tests can choose the nonce, count and client nonce
 * themselves. fetchNonce() draws a 401 from the server and takes the nonce from its challenge,
 * which digestAuthorization() then hashes into an answer.
 */
#include "TestSupport.h"
#include "support/QvData.h"

namespace qv::test {

std::string digestAuthorization(const std::string& user, const std::string& password,
                                const std::string& method, const std::string& uri,
                                const std::string& nonce, unsigned nc, const std::string& cnonce,
                                const std::string& realm) {
  // Eight hex digits and the terminator: a count of 1 becomes 00000001. The same text goes into
  // the hash and the header, which must agree.
  char ncText[9];
  std::snprintf(ncText, sizeof ncText, "%08x", nc);
  std::string ha1 = QvData::md5Hex(user + ":" + realm + ":" + password);
  std::string ha2 = QvData::md5Hex(method + ":" + uri);
  std::string response =
      QvData::md5Hex(ha1 + ":" + nonce + ":" + ncText + ":" + cnonce + ":auth:" + ha2);
  return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
         "\", uri=\"" + uri + "\", qop=auth, nc=" + ncText + ", cnonce=\"" + cnonce +
         "\", response=\"" + response + "\"";
}

std::optional<std::string> challengeNonce(const HeaderFields& headers) {
  auto challenge = headers.get("WWW-Authenticate");
  if (!challenge) return std::nullopt;
  size_t at = challenge->find("nonce=\"");
  if (at == std::string::npos) return std::nullopt;
  // Skips the seven characters of nonce=" to reach the value.
  at += 7;
  size_t end = challenge->find('"', at);
  if (end == std::string::npos) return std::nullopt;
  return challenge->substr(at, end - at);
}

// Returns "" when there is no reply, a status other than 401 or no nonce in the challenge.
std::string fetchNonce(RawClient& client, const std::string& request) {
  client.send(request);
  std::optional<RawResponse> reply = client.readResponse();
  if (!reply || reply->status != 401) return "";
  return challengeNonce(reply->headers).value_or("");
}

}  // namespace qv::test
