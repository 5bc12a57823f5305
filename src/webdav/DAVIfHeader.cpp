#include "webdav/DAVIfHeader.h"

#include "support/Text.h"

namespace qv {
namespace {

// absolute-URI begins with a scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
bool hasScheme(std::string_view uri) {
  if (uri.empty() || !isAsciiAlpha(uri.front())) return false;
  for (char c : uri) {
    if (c == ':') return true;
    if (!isAsciiAlphanumeric(c) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return false;
}

// etagc = %x21 / %x23-7E / obs-text
bool isEntityTagChar(char c) {
  // Without the unsigned cast, bytes from 0x80 up could be negative and fail the range test. The
  // gap at 0x22 is the double quote, which ends a tag.
  auto byte = static_cast<unsigned char>(c);
  return byte == 0x21 || (byte >= 0x23 && byte != 0x7F);
}

class IfParser {
 public:
  explicit IfParser(std::string_view text) : text_(text) {}

  std::optional<IfHeader> parse() {
    IfHeader header;
    std::optional<bool> tagged;  // decided by the first list
    skipSpace();
    while (!atEnd()) {
      bool thisTagged = peek() == '<';
      // The first pass fixes the form for the whole header: "(<a:b>) </x> (<c:d>)" fails here at
      // "</x>".
      if (tagged && *tagged != thisTagged) return std::nullopt;
      tagged = thisTagged;
      std::optional<std::string> resource;
      if (thisTagged) {
        resource = codedUrl();
        if (!resource) return std::nullopt;
        skipSpace();
      }
      // A resource tag applies to every list up to the next tag.
      do {
        // The body runs before the test, so a resource tag with no list after it fails in
        // conditionList().
        IfList list;
        list.resourceTag = resource;
        if (!conditionList(list)) return std::nullopt;
        header.lists.push_back(std::move(list));
        skipSpace();
      } while (peek() == '(');
    }
    if (header.lists.empty()) return std::nullopt;
    return header;
  }

 private:
  bool atEnd() const { return at_ >= text_.size(); }
  // The '\0' at the end matches no delimiter, so callers can compare without a bounds check, but a
  // loop waiting for a closing character must also test atEnd().
  char peek() const { return atEnd() ? '\0' : text_[at_]; }
  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t')) ++at_;
  }

  // "<" text ">" with no white space or angle bracket inside; absent if empty
  // or unclosed.
  std::optional<std::string> codedUrl() {
    if (peek() != '<') return std::nullopt;
    size_t start = ++at_;
    while (!atEnd() && peek() != '>') {
      auto byte = static_cast<unsigned char>(peek());
      if (byte <= 0x20 || byte == 0x7F || peek() == '<') return std::nullopt;
      ++at_;
    }
    // "<>" stops with at_ equal to start and counts as absent, like a missing ">".
    if (atEnd() || at_ == start) return std::nullopt;
    std::string url(text_.substr(start, at_ - start));
    ++at_;  // ">"
    return url;
  }

  // "[" ["W/"] DQUOTE *etagc DQUOTE "]"
  std::optional<std::string> bracketedEntityTag() {
    ++at_;  // "["
    skipSpace();
    // The tag is cut from here, so its value keeps "W/" and both quotes: [W/"a"] yields W/"a".
    size_t start = at_;
    if (text_.substr(at_, 2) == "W/") at_ += 2;
    if (peek() != '"') return std::nullopt;
    ++at_;
    while (!atEnd() && peek() != '"') {
      if (!isEntityTagChar(peek())) return std::nullopt;
      ++at_;
    }
    if (atEnd()) return std::nullopt;
    ++at_;  // closing quote
    std::string tag(text_.substr(start, at_ - start));
    skipSpace();
    if (peek() != ']') return std::nullopt;
    ++at_;
    return tag;
  }

  bool condition(IfCondition& condition) {
    // ABNF literals match without regard to case.
    if (equalsIgnoringCase(text_.substr(at_, 3), "not")) {
      condition.negated = true;
      at_ += 3;
      skipSpace();
    }
    if (peek() == '[') {
      std::optional<std::string> tag = bracketedEntityTag();
      if (!tag) return false;
      condition.entityTag = true;
      condition.value = std::move(*tag);
      return true;
    }
    std::optional<std::string> token = codedUrl();
    if (!token || !hasScheme(*token)) return false;
    condition.value = std::move(*token);
    return true;
  }

  // "(" 1*Condition ")"
  bool conditionList(IfList& list) {
    if (peek() != '(') return false;
    ++at_;
    skipSpace();
    while (peek() != ')') {
      if (atEnd()) return false;
      IfCondition one;
      if (!condition(one)) return false;
      list.conditions.push_back(std::move(one));
      skipSpace();
    }
    ++at_;  // ")"
    return !list.conditions.empty();
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

std::optional<std::string> IfHeader::firstStateToken() const {
  for (const IfList& list : lists) {
    for (const IfCondition& condition : list.conditions) {
      if (!condition.entityTag && !condition.negated) return condition.value;
    }
  }
  return std::nullopt;
}

// The comparison is exact and case-sensitive, and looks through every list whatever its resource
// tag.
bool IfHeader::submitsStateToken(std::string_view token) const {
  for (const IfList& list : lists) {
    for (const IfCondition& condition : list.conditions) {
      if (!condition.entityTag && !condition.negated && condition.value == token) return true;
    }
  }
  return false;
}

std::optional<IfHeader> parseIfHeader(std::string_view value) {
  return IfParser(value).parse();
}

}  // namespace qv
