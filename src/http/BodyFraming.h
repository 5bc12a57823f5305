#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

// The framing of a request body, read strictly: a length or a chunk size read
// differently by us and by a proxy in front of us would let a body be taken
// for a request, so anything not plainly understood is refused.

// The largest Content-Length taken: all ones, a little above, is the
// connection's mark of a chunked body and must never be announced.
inline constexpr uint64_t kMaxContentLength = (UINT64_MAX - 9) / 10 * 10 + 9;

// Content-Length is 1*DIGIT (RFC 9112 6.2). Several fields arrive joined by
// ", "; a list of identical values is one length. Absent for anything else: a
// sign, a prefix, trailing text, a value above kMaxContentLength, values that
// differ.
std::optional<uint64_t> parseContentLength(std::string_view value);

// A chunk-size line with its CRLF (RFC 9112 7.1): 1*HEXDIG, then optional
// white space and chunk extensions after ";", which are ignored, and no other
// CR or LF. Absent for signs, a "0x" prefix, leading white space and sizes
// beyond 64 bits.
std::optional<uint64_t> parseChunkSizeLine(std::string_view line);

// A line of the trailer section, with its CRLF: the empty line that ends the
// body, a field line (trailer fields are read and dropped), or anything else,
// which whatever stands between the client and us might read differently.
enum class TrailerLine { End, Field, Malformed };
TrailerLine classifyTrailerLine(std::string_view line);

// Transfer-Encoding as understood here: "chunked" alone, in any case.
bool isChunkedTransferCoding(std::string_view value);

}  // namespace qv
