#include "support/Url.h"

#include <algorithm>
#include <cstdint>

#include "support/Text.h"

namespace qv {

namespace {

bool isSubDelim(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

bool isUnreserved(unsigned char c) {
  return isAsciiAlpha(c) || isAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Unreserved, general and sub-delimiters, and "%": every character a URI
// reference may hold.
bool isUriChar(unsigned char c) {
  // "%" passes here on its own, so callers must check separately that two hexadecimal digits
  // follow it.
  switch (c) {
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':  // gen-delims
    case '%':
      return true;
    default:
      return isUnreserved(c) || isSubDelim(c);
  }
}

// Length of a leading "scheme:" (without the colon), or 0 when there is none.
size_t schemeLength(std::string_view text) {
  if (text.empty() || !isAsciiAlpha(text[0])) return 0;
  size_t i = 1;
  while (i < text.size() && (isAsciiAlpha(text[i]) || isAsciiDigit(text[i]) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.'))
    ++i;
  return i < text.size() && text[i] == ':' ? i : 0;
}

// Characters of a path (with its "/"), and of a host with its user and port.
bool isPathChar(unsigned char c) {
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '[' ||
         c == ']';
}
bool isQueryChar(unsigned char c) {
  return isPathChar(c) || c == '?';
}
bool isAuthorityChar(unsigned char c) {
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '[' || c == ']';
}

bool isEscapeAt(std::string_view text, size_t i) {
  return i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 && hexDigitValue(text[i + 2]) >= 0;
}

// Every character allowed, every "%" the start of an escape.
template <class Allowed>
bool isEncoded(std::string_view text, Allowed allowed) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c == '%' ? !isEscapeAt(text, i) : !allowed(c)) return false;
  }
  return true;
}

// A path, then possibly "?" and a query (which may hold "?" and "/" itself).
bool isPathAndQuery(std::string_view text) {
  // Only the first "?" separates; later ones belong to the query. "#" is in neither character set,
  // so a fragment makes the target fail.
  size_t question = text.find('?');
  if (question == std::string_view::npos) return isEncoded(text, isPathChar);
  return isEncoded(text.substr(0, question), isPathChar) &&
         isEncoded(text.substr(question + 1), isQueryChar);
}

// An authority with a host: "host", "host:port", "user@host", "[::1]:8080".
bool isAuthorityWithHost(std::string_view authority) {
  if (!isEncoded(authority, isAuthorityChar)) return false;
  std::string_view host = authority.substr(authority.rfind('@') + 1);  // npos + 1 == 0
  // A port or user alone is not enough: ":80" and "user@" are refused.
  return !host.empty() && host.front() != ':';
}

}  // namespace

std::optional<RequestTargetForm> requestTargetForm(std::string_view target) {
  if (target == "*") return RequestTargetForm::Asterisk;
  if (target.starts_with('/'))
    return isPathAndQuery(target) ? std::optional(RequestTargetForm::Origin) : std::nullopt;
  if (size_t scheme = schemeLength(target);
      scheme > 0 && target.substr(scheme).starts_with("://")) {
    std::string_view rest = target.substr(scheme + 3);
    size_t pathStart = std::min(rest.find_first_of("/?"), rest.size());
    if (!isAuthorityWithHost(rest.substr(0, pathStart)) || !isPathAndQuery(rest.substr(pathStart)))
      return std::nullopt;
    return RequestTargetForm::Absolute;
  }
  // "host:port", the host possibly an address in brackets.
  size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view port = target.substr(colon + 1);
  bool digits =
      std::all_of(port.begin(), port.end(), [](unsigned char c) { return isAsciiDigit(c); });
  if (!digits || target.find('@') != std::string_view::npos ||
      !isAuthorityWithHost(target.substr(0, colon)))
    return std::nullopt;
  return RequestTargetForm::Authority;
}

std::optional<Url> Url::parse(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (!isUriChar(c)) return std::nullopt;
    if (c == '%' &&
        (i + 2 >= text.size() || hexDigitValue(text[i + 1]) < 0 || hexDigitValue(text[i + 2]) < 0))
      return std::nullopt;
  }

  Url url;
  url.text = std::string(text);

  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  // The authority runs to the first "/" of the path; the query and the
  // fragment were cut off above.
  auto takeAuthority = [&] {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    url.authority = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  };
  if (size_t scheme = schemeLength(rest)) {
    url.scheme = std::string(rest.substr(0, scheme));
    rest.remove_prefix(scheme + 1);
    if (rest.starts_with("//")) {
      takeAuthority();
      url.absolute = true;
    }
  } else if (rest.starts_with("//")) {
    takeAuthority();  // network-path reference: "//authority/path"
  }
  url.path = std::string(rest);
  return url;
}

std::optional<Url> Url::parseRequestTarget(std::string_view text) {
  std::optional<Url> url = parse(text);
  if (!url) {
    // The escaped text holds only URI characters and whole escapes, so this second parse accepts
    // it.
    url = parse(escapeNonUriCharacters(text));
    if (url) url->text = std::string(text);
  }
  // A target that starts with "/" is a path, whatever follows: "//a/b" names
  // the path "//a/b", not "/b" on a host "a".
  if (url && text.starts_with("//")) {
    // parse has read "//a/b" as authority "a" and path "/b"; joining them again restores "//a/b".
    // The query is unaffected.
    url->path = "//" + url->authority + url->path;
    url->authority.clear();
  }
  return url;
}

std::string escapeNonUriCharacters(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    bool escape =
        !isUriChar(c) || (c == '%' && (i + 2 >= text.size() || hexDigitValue(text[i + 1]) < 0 ||
                                       hexDigitValue(text[i + 2]) < 0));
    if (escape) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view text, bool requireUtf8) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexDigitValue(text[i + 1]);
    int low = hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (requireUtf8 && !isValidUtf8(out)) return std::nullopt;
  return out;
}

std::string percentEncodePath(std::string_view text) {
  std::string out;
  appendPercentEncodedPath(out, text);
  return out;
}

void appendPercentEncodedPath(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.reserve(out.size() + text.size());
  for (unsigned char c : text) {
    // Narrower than isUriChar: "?", "#" and "%" in a name are escaped, so "a?b" becomes "a%3Fb"
    // and cannot be taken for a path with a query.
    if (isUnreserved(c) || c == '/') {
      out += static_cast<char>(c);
    } else {
      char escape[3] = {'%', kHex[c >> 4], kHex[c & 0x0F]};
      out.append(escape, sizeof escape);
    }
  }
}

}  // namespace qv
