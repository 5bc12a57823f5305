#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Data.h"

namespace qv {

// The longest payload accepted, for frames of either kind.
inline constexpr size_t kMaxWebSocketPayload = 65535;

// Whether the first byte of an RFC 6455 frame is one this endpoint reads: no
// reserved bit set, a known opcode.
bool isValidWebSocketFrame(uint8_t firstByte);

// The bytes of one unmasked text frame carrying `payload`: RFC 6455, or the
// 0x00 ... 0xFF framing of the older drafts.
Data webSocketFrame(const Data& payload, bool rfc6455);

// Reads the frames a client sends, one socket read at a time, with nothing of
// the socket in it: next() says what to read, take() what those bytes meant.
// Only text frames are accepted; any other frame, a payload beyond 65,535
// bytes or a malformed frame ends the exchange.
class WebSocketFrameReader {
 public:
  explicit WebSocketFrameReader(bool rfc6455);

  // The next read: exactly `length` bytes, or, with `toTerminator`, the bytes
  // up to and with the 0xFF that ends a legacy frame, at most `length` of them.
  struct Read {
    size_t length;
    bool toTerminator;
  };
  Read next() const;

  enum class Outcome { More, Message, End };
  struct Step {
    Outcome outcome;
    // For Message: the text, absent when it is not valid UTF-8.
    std::optional<std::string> message;
  };
  // The bytes of the read next() asked for.
  Step take(std::string_view bytes);

 private:
  enum class State {
    LegacyFrameType,
    LegacyText,
    FrameHeader,
    PayloadLength,
    Length16,
    Length64,
    MaskingKey,
    Payload,
  };
  Step afterLength();
  Step payload(std::string_view bytes);

  State state_;
  uint8_t opcode_ = 0;
  bool masked_ = false;
  uint8_t maskingKey_[4] = {};
  size_t payloadLength_ = 0;
};

}  // namespace qv
