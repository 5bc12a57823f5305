#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::framing {

// Where `needle` first occurs in `text`, or null.
const uint8_t* findTerminator(std::span<const uint8_t> text, std::span<const uint8_t> needle);

// What a read can take from the bytes received so far.
struct Frame {
  enum class Status { Complete, NeedMore, Overflow };
  Status status = Status::NeedMore;
  size_t length = 0;  // Complete: the bytes the read takes, a terminator included
};

// A read up to and including `terminator`, which must end within the first
// `maxLength` bytes of `received`; Overflow once `maxLength` bytes are there
// without it. `scanned` is how far earlier calls over the same (grown) bytes
// have searched, so that a head arriving in pieces is searched once; it is
// updated.
Frame toTerminator(std::span<const uint8_t> received, std::span<const uint8_t> terminator,
                   size_t maxLength, size_t& scanned);

// A read of exactly `length` bytes.
inline Frame toLength(size_t received, size_t length) {
  if (received < length) return {};
  return {Frame::Status::Complete, length};
}

}  // namespace qv::framing
