#include "http/HTTPAuthenticationRequest.h"

#include "support/HeaderFields.h"
#include "support/QvData.h"
#include "support/Text.h"

namespace qv {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

void skipBlanks(std::string_view& s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
}

std::string_view takeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A quoted string at the front of `s`, without its quotes. A backslash
// escapes the next character (so neither an escaped quote nor a comma ends
// the value); the escapes stay in the text as sent. Absent when unterminated.
std::optional<std::string_view> takeQuoted(std::string_view& s) {
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      std::string_view value = s.substr(1, i - 1);
      s.remove_prefix(i + 1);
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> HTTPAuthenticationRequest::nonceCount() const {
  if (!nc_ || nc_->empty() || nc_->size() > 16) return std::nullopt;
  uint64_t value = 0;
  for (char c : *nc_) {
    int digit = hexDigitValue(c);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::optional<HTTPAuthenticationRequest::BasicCredentials>
HTTPAuthenticationRequest::basicCredentials() const {
  if (!base64Credentials_) return std::nullopt;
  std::string decoded = QvData::base64Decoded(*base64Credentials_);
  // Valid UTF-8 only: anything else is not a credential of ours.
  if (!isValidUtf8(decoded)) return std::nullopt;
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

HTTPAuthenticationRequest::HTTPAuthenticationRequest(std::string_view authorization) {
  isBasic_ = startsWithIgnoringCase(authorization, "Basic ");
  isDigest_ = startsWithIgnoringCase(authorization, "Digest ");
  if (isBasic_) {
    base64Credentials_ = trimBlanks(authorization.substr(6));
  }
  if (isDigest_) parseDigestParameters(authorization.substr(7));
}

HTTPAuthenticationRequest::Part* HTTPAuthenticationRequest::partNamed(std::string_view name) {
  struct Named {
    std::string_view name;
    Part HTTPAuthenticationRequest::*part;
  };
  static constexpr Named kParts[] = {
      {"username", &HTTPAuthenticationRequest::username_},
      {"realm", &HTTPAuthenticationRequest::realm_},
      {"nonce", &HTTPAuthenticationRequest::nonce_},
      {"uri", &HTTPAuthenticationRequest::uri_},
      {"qop", &HTTPAuthenticationRequest::qop_},
      {"nc", &HTTPAuthenticationRequest::nc_},
      {"cnonce", &HTTPAuthenticationRequest::cnonce_},
      {"response", &HTTPAuthenticationRequest::response_},
      {"algorithm", &HTTPAuthenticationRequest::algorithm_},
  };
  for (const Named& named : kParts)
    if (equalsIgnoringCase(named.name, name)) return &(this->*named.part);
  return nullptr;
}

// RFC 7235 2.1: a comma-separated list of name=value, each value a token or
// a quoted string, white space allowed around the separators; names match
// without regard to case. The first
// occurrence of a parameter counts; parameters we do not use are skipped.
// Parsing stops at the first element that does not follow the grammar: the
// parameters after it stay absent.
void HTTPAuthenticationRequest::parseDigestParameters(std::string_view list) {
  while (true) {
    while (!list.empty() && (list.front() == ',' || isBlank(list.front()))) list.remove_prefix(1);
    if (list.empty()) return;
    std::string_view name = takeToken(list);
    skipBlanks(list);
    if (name.empty() || list.empty() || list.front() != '=') return;
    list.remove_prefix(1);
    skipBlanks(list);
    std::optional<std::string_view> value;
    if (!list.empty() && list.front() == '"') {
      value = takeQuoted(list);
    } else if (std::string_view token = takeToken(list); !token.empty()) {
      value = token;
    }
    if (!value) return;
    skipBlanks(list);
    if (!list.empty() && list.front() != ',') return;
    if (Part* part = partNamed(name); part && !*part) *part = *value;
  }
}

}  // namespace qv
