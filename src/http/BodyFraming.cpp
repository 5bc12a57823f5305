#include "http/BodyFraming.h"

#include "http/HTTPMessage.h"
#include "support/Text.h"

namespace qv {

std::optional<uint64_t> parseContentLength(std::string_view value) {
  std::optional<uint64_t> first;
  while (true) {
    size_t comma = value.find(',');
    std::string_view item = trimBlanks(value.substr(0, comma));
    // Also refuses an empty list element, as in "5,,5" or "5,".
    if (item.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : item) {
      // Tested before multiplying, so n * 10 + 9 can't wrap whatever digit follows.
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (first && *first != n) return std::nullopt;
    first = n;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return first;
}

std::optional<uint64_t> parseChunkSizeLine(std::string_view line) {
  if (!line.ends_with("\r\n")) return std::nullopt;
  line.remove_suffix(2);
  if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  uint64_t value = 0;
  size_t i = 0;
  for (; i < line.size() && hexDigitValue(line[i]) >= 0; ++i) {
    if (value >> 60) return std::nullopt;  // more than 64 bits
    value = value * 16 + static_cast<uint64_t>(hexDigitValue(line[i]));
  }
  if (i == 0) return std::nullopt;
  std::string_view rest = trimBlanks(line.substr(i));
  if (!rest.empty() && rest.front() != ';') return std::nullopt;
  return value;
}

TrailerLine classifyTrailerLine(std::string_view line) {
  if (!line.ends_with("\r\n")) return TrailerLine::Malformed;
  line.remove_suffix(2);
  if (line.empty()) return TrailerLine::End;
  return HTTPMessage::isFieldLine(line) ? TrailerLine::Field : TrailerLine::Malformed;
}

bool isChunkedTransferCoding(std::string_view value) {
  // A list such as "gzip, chunked" doesn't match.
  return equalsIgnoringCase(trimBlanks(value), "chunked");
}

}  // namespace qv
