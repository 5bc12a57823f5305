#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/Data.h"

// Limits and fixed bytes shared by the files of HTTPConnection.
namespace qv::connection {

// The largest body piece read from the socket or a response, and the most
// body handed to the socket and not yet written.
inline constexpr size_t kMaxBodyPiece = 524288;
inline constexpr size_t kWriteQueueLimit = kMaxBodyPiece;
// The largest body, framed by its length, that a request refused before its
// body was read may send and still keep the connection: it is read and
// dropped after the reply. A larger or chunked one closes the connection.
inline constexpr uint64_t kMaxDiscardedBody = 64 * 1024;
// Time-out for reply heads, chunk framing and error replies, and by default
// for reading a request head.
inline constexpr double kHeadTimeout = 30;

// The time a whole request head has to arrive in, counted from when the
// connection starts waiting for it: a client sending one line at a time gets
// no longer than one sending the head at once. A head begun and not ended in
// time is answered 408. QUORVALIS_HEAD_TIMEOUT (seconds) shortens it for tests.
double headTimeout();

// Inactivity time-out of body reads (length-framed pieces, chunk-size lines,
// chunk data and trailers): a client that sends no byte for this long is
// dropped, and its partial body with it. QUORVALIS_BODY_TIMEOUT (seconds)
// shortens it for tests.
double bodyIdleTimeout();

inline Data crlf() {
  return Data::literal("\r\n");
}

}  // namespace qv::connection
