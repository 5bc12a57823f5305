#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// A request target or URL reference, kept as text. Only what the server needs:
// the text as sent, its path and its query, percent escapes untouched.
struct Url {
  std::string text;                  // exactly as sent
  std::string path;                  // path part, still percent-encoded ("" allowed)
  std::optional<std::string> query;  // after "?", without "#fragment"
  bool absolute = false;             // scheme "://" authority form
  std::string scheme;                // as sent, without ":" ("" when there is none)
  std::string authority;             // between "//" and the path ("" when there is none)

  // Absent when the text is not a valid URI reference: characters outside the
  // URI character set (space, control bytes, non-ASCII, "<>\"{}|\\^`"), or a
  // "%" not followed by two hexadecimal digits.
  static std::optional<Url> parse(std::string_view text);

  // A request target as clients send it: characters a URI cannot hold (raw
  // non-ASCII bytes, "<>\"{}|\\^`", a "%" that starts no escape) are read as
  // if they had been percent-escaped, so such names can be served. `text`
  // stays exactly as sent.
  static std::optional<Url> parseRequestTarget(std::string_view text);
};

// How a request target is written: "/path?query" (origin-form),
// "http://host/path?query" (absolute-form), "host:port" (authority-form,
// for CONNECT) or "*" (asterisk-form, for OPTIONS).
enum class RequestTargetForm { Origin, Absolute, Authority, Asterisk };

// The form of a request target as sent, or absent when it has none: a "#"
// (a fragment is never part of a request), a space, a control or non-ASCII
// byte or any other character a URI cannot hold, or a "%" not followed by two
// hexadecimal digits. "[" and "]" pass in paths and queries: browsers send
// them unescaped, and they stand for nothing but themselves there.
std::optional<RequestTargetForm> requestTargetForm(std::string_view target);

// Percent-escapes every byte a URI cannot hold, and every "%" that is not
// followed by two hexadecimal digits; leaves everything else as it is.
std::string escapeNonUriCharacters(std::string_view text);

// Replaces every %XX escape with its byte. Absent when an escape is malformed
// or, if requireUtf8, when the result is not valid UTF-8. "+" stays "+".
std::optional<std::string> percentDecode(std::string_view text, bool requireUtf8 = true);

// Percent-encodes every byte except the unreserved characters
// (A-Z a-z 0-9 - . _ ~) and "/", whatever the bytes are: a name that is not
// UTF-8 is escaped byte by byte, and percentDecode(..., false) gives it back.
std::string percentEncodePath(std::string_view text);
// The same, appended to `out`.
void appendPercentEncodedPath(std::string& out, std::string_view text);

}  // namespace qv
