#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// Protocol words (methods, field names, tokens, schemes, units, switches) are
// ASCII and compare without regard to case, but never through the C locale:
// under a Turkish locale "I" folds to a dotless "ı" and "Infinite" would no
// longer match. These fold A-Z and a-z only and leave every other byte alone.
constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
constexpr bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool isAsciiAlpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr bool isAsciiAlphanumeric(char c) {
  return isAsciiAlpha(c) || isAsciiDigit(c);
}
// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// RFC 9110 tchar: the characters of a method, a field name or a parameter
// name.
constexpr bool isTokenChar(char c) {
  if (isAsciiAlphanumeric(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}
// One or more token characters.
constexpr bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!isTokenChar(c)) return false;
  return true;
}

std::string asciiLowercased(std::string_view text);
// Inline: every look-up of a header field compares names this way.
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}
inline bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}
bool containsIgnoringCase(std::string_view text, std::string_view word);

// `text` without the spaces and tabs (HTTP's optional whitespace) at its ends.
inline std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// UTF-8 as Unicode defines it: no overlong form, no UTF-16 surrogate
// (U+D800-U+DFFF), nothing above U+10FFFF, no sequence cut short.
bool isValidUtf8(std::string_view text);
// The length of the valid UTF-8 sequence that starts at `text[at]`, or 0 when
// none starts there (a stray byte, which callers replace with U+FFFD).
size_t utf8SequenceLength(std::string_view text, size_t at);

}  // namespace qv
