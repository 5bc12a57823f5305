#include "platform/transport/ReadFraming.h"

#include <algorithm>
#include <cstring>

namespace qv::framing {

// Terminators are a line end or two: looking for the first byte with memchr
// and comparing the rest beats memmem's general search on such short needles.
const uint8_t* findTerminator(std::span<const uint8_t> text, std::span<const uint8_t> needle) {
  if (needle.empty()) return text.data();
  const uint8_t* p = text.data();
  const uint8_t* end = p + text.size();
  for (; end - p >= static_cast<ptrdiff_t>(needle.size()); ++p) {
    p = static_cast<const uint8_t*>(std::memchr(p, needle[0], end - p - needle.size() + 1));
    if (p == nullptr) return nullptr;
    if (std::memcmp(p + 1, needle.data() + 1, needle.size() - 1) == 0) return p;
  }
  return nullptr;
}

Frame toTerminator(std::span<const uint8_t> received, std::span<const uint8_t> terminator,
                   size_t maxLength, size_t& scanned) {
  size_t termLen = terminator.size();
  size_t limit = std::min(received.size(), maxLength);
  // A terminator may straddle what was searched and what arrived since.
  size_t from = scanned >= termLen ? scanned - termLen + 1 : 0;
  const uint8_t* hit = nullptr;
  if (limit >= termLen && from <= limit - termLen)
    hit = findTerminator(received.subspan(from, limit - from), terminator);
  if (!hit) {
    scanned = limit;
    if (received.size() >= maxLength) return {Frame::Status::Overflow, 0};
    return {};
  }
  return {Frame::Status::Complete, static_cast<size_t>(hit - received.data()) + termLen};
}

}  // namespace qv::framing
