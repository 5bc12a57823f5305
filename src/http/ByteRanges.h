#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/QvRange.h"

namespace qv {

// What a "Range" field (RFC 9110 14.2) asks of a body of a given length.
struct ByteRangeSet {
  // The parts to send, sorted by their first byte, no byte in two of them;
  // empty when the field is ignored and the whole body is sent.
  std::vector<QvRange> ranges;
  // Ignored only because every range starts at or past the end: the reply
  // is 416.
  bool unsatisfiable = false;
};

// An invalid field is ignored, as are ranges that overlap, more than 100
// ranges, and several whose multipart/byteranges reply would be larger than
// the body by more than a small margin: they would cost more than the whole
// body. Ranges that start past the end are left out while others remain.
ByteRangeSet parseRangeField(std::string_view field, uint64_t length);

// "first-last" of a range, as a Content-Range field writes it.
std::string byteRangeText(const QvRange& range);

// The length of a multipart/byteranges body with these parts of a body of
// `length` bytes and a boundary of `boundaryLength` characters.
uint64_t multipartBodyLength(const std::vector<QvRange>& ranges, uint64_t length,
                             size_t boundaryLength);

}  // namespace qv
