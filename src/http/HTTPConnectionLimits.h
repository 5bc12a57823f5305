#pragma once

#include <cstddef>
#include <string_view>

#include "platform/Data.h"

// Limits and fixed bytes shared by the files of HTTPConnection.
namespace qv::connection {

// The largest body piece read from the socket or a response, and the most
// body handed to the socket and not yet written.
inline constexpr size_t kMaxBodyPiece = 524288;
// Time-out for head lines, reply heads, chunk framing and error replies.
inline constexpr double kHeadTimeout = 30;

inline const Data& crlf() {
  static const Data bytes = Data::fromString(std::string_view("\r\n"));
  return bytes;
}

}  // namespace qv::connection
