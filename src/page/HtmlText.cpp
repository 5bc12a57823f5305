/*
 * Escapes text for HTML in one pass, taking a markup character, a whole UTF-8 sequence or a single
 * invalid byte at each step.
 */
#include "page/HtmlText.h"

#include "support/Url.h"

namespace qv {
namespace {

// The length of the UTF-8 sequence that starts at `text[at]`, or 0 when no
// valid sequence starts there.
size_t utf8SequenceLength(std::string_view text, size_t at) {
  auto lead = static_cast<unsigned char>(text[at]);
  size_t length = lead < 0x80             ? 1
                  : (lead & 0xE0) == 0xC0 ? 2
                  : (lead & 0xF0) == 0xE0 ? 3
                  : (lead & 0xF8) == 0xF0 ? 4
                                          : 0;
  // Checked before substr, which would quietly cut a sequence that runs past the end.
  if (length == 0 || at + length > text.size()) return 0;
  return isValidUtf8(text.substr(at, length)) ? length : 0;
}

}  // namespace

void appendHtmlEscaped(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  for (size_t at = 0; at < text.size();) {
    char c = text[at];
    switch (c) {
      case '&':
        out += "&amp;";
        ++at;
        continue;
      case '<':
        out += "&lt;";
        ++at;
        continue;
      case '>':
        out += "&gt;";
        ++at;
        continue;
      case '"':
        out += "&quot;";
        ++at;
        continue;
      case '\'':
        out += "&#39;";
        ++at;
        continue;
      default:
        break;
    }
    size_t length = utf8SequenceLength(text, at);
    // Skipping one byte, not the length the lead byte promised, keeps what follows: C3 before "<"
    // becomes U+FFFD and then "&lt;".
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
}

}  // namespace qv
