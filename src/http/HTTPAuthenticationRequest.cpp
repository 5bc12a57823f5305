#include "http/HTTPAuthenticationRequest.h"

#include <cctype>

namespace qv {
namespace {

// Where `name=` (followed by `suffix`) first occurs as a whole name.
size_t findParam(std::string_view header, std::string_view name, std::string_view suffix) {
  std::string needle = std::string(name) + "=" + std::string(suffix);
  size_t from = 0;
  while (true) {
    size_t at = header.find(needle, from);
    if (at == std::string_view::npos) return at;
    if (at == 0 || !std::isalnum(static_cast<unsigned char>(header[at - 1])))
      return at + needle.size();
    from = at + 1;
  }
}

std::string_view trimWhite(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

// A token parameter that some clients send quoted ("qop", "algorithm").
std::optional<std::string> HTTPAuthenticationRequest::tokenOrQuoted(std::string_view param,
                                                                    std::string_view header) {
  std::optional<std::string> value =
      nonquotedSubHeaderFieldValueFromHeaderFieldValue(param, header);
  if (value && !value->empty() && value->front() == '"')
    value = quotedSubHeaderFieldValueFromHeaderFieldValue(param, header);
  return value;
}

std::optional<std::string> HTTPAuthenticationRequest::quotedSubHeaderFieldValueFromHeaderFieldValue(
    std::string_view param, std::string_view header) {
  size_t start = findParam(header, param, "\"");
  if (start == std::string_view::npos) return std::nullopt;
  size_t end = header.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(header.substr(start, end - start));
}

std::optional<std::string>
HTTPAuthenticationRequest::nonquotedSubHeaderFieldValueFromHeaderFieldValue(
    std::string_view param, std::string_view header) {
  size_t start = findParam(header, param, "");
  if (start == std::string_view::npos) return std::nullopt;
  size_t comma = header.find(',', start);
  if (comma != std::string_view::npos) return std::string(header.substr(start, comma - start));
  if (header.find(' ', start) != std::string_view::npos) return std::nullopt;
  return std::string(header.substr(start));
}

HTTPAuthenticationRequest::HTTPAuthenticationRequest(const HTTPMessage& request) {
  std::string value = request.headerField("Authorization").value_or("");
  isBasic_ = startsWithIgnoringCase(value, "Basic ");
  isDigest_ = startsWithIgnoringCase(value, "Digest ");
  if (isBasic_) {
    base64Credentials_ = std::string(trimWhite(std::string_view(value).substr(6)));
  }
  if (isDigest_) {
    username_ = quotedSubHeaderFieldValueFromHeaderFieldValue("username", value);
    realm_ = quotedSubHeaderFieldValueFromHeaderFieldValue("realm", value);
    nonce_ = quotedSubHeaderFieldValueFromHeaderFieldValue("nonce", value);
    uri_ = quotedSubHeaderFieldValueFromHeaderFieldValue("uri", value);
    qop_ = tokenOrQuoted("qop", value);
    nc_ = nonquotedSubHeaderFieldValueFromHeaderFieldValue("nc", value);
    cnonce_ = quotedSubHeaderFieldValueFromHeaderFieldValue("cnonce", value);
    response_ = quotedSubHeaderFieldValueFromHeaderFieldValue("response", value);
    algorithm_ = tokenOrQuoted("algorithm", value);
  }
}

}  // namespace qv
