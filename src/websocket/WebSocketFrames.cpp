#include "websocket/WebSocketFrames.h"

#include <vector>

#include "support/Text.h"

namespace qv {
namespace {

constexpr uint8_t kOpContinuation = 0;
constexpr uint8_t kOpText = 1;
constexpr uint8_t kOpBinary = 2;
constexpr uint8_t kOpClose = 8;
constexpr uint8_t kOpPing = 9;
constexpr uint8_t kOpPong = 10;

using Step = WebSocketFrameReader::Step;
using Outcome = WebSocketFrameReader::Outcome;

Step more() {
  return {Outcome::More, std::nullopt};
}
Step end() {
  return {Outcome::End, std::nullopt};
}
Step message(std::string text) {
  // Text that is not UTF-8 still counts as a message, with no text in it. The reader already
  // stands at the next frame by then, so the caller can go on or stop.
  if (!isValidUtf8(text)) return {Outcome::Message, std::nullopt};
  return {Outcome::Message, std::move(text)};
}

}  // namespace

bool isValidWebSocketFrame(uint8_t firstByte) {
  // The mask 0x70 covers the three reserved bits: 0x81 passes with opcode 1, 0xC1 is refused.
  if (firstByte & 0x70) return false;
  uint8_t opcode = firstByte & 0x0F;
  return opcode == kOpContinuation || opcode == kOpText || opcode == kOpBinary ||
         opcode == kOpClose || opcode == kOpPing || opcode == kOpPong;
}

Data webSocketFrame(const Data& payload, bool rfc6455) {
  std::vector<uint8_t> frame;
  size_t length = payload.size();
  if (rfc6455) {
    // Ten bytes is the longest header: the first byte, the length byte and eight bytes of extended
    // length.
    frame.reserve(length + 10);
    frame.push_back(0x81);
    // Lengths go out in the shortest form, high byte first: 300 bytes give 0x81 0x7E 0x01 0x2C.
    if (length <= 125) {
      frame.push_back(static_cast<uint8_t>(length));
    } else if (length <= 65535) {
      frame.push_back(0x7E);
      frame.push_back(static_cast<uint8_t>(length >> 8));
      frame.push_back(static_cast<uint8_t>(length));
    } else {
      frame.push_back(0x7F);
      // The length is widened to 64 bits because shifting a 32-bit size_t by 56 would be
      // undefined.
      for (int shift = 56; shift >= 0; shift -= 8)
        frame.push_back(static_cast<uint8_t>(static_cast<uint64_t>(length) >> shift));
    }
    frame.insert(frame.end(), payload.bytes(), payload.bytes() + length);
  } else {
    frame.reserve(length + 2);
    frame.push_back(0x00);
    frame.insert(frame.end(), payload.bytes(), payload.bytes() + length);
    frame.push_back(0xFF);
  }
  return Data::fromVector(std::move(frame));
}

WebSocketFrameReader::WebSocketFrameReader(bool rfc6455)
    : state_(rfc6455 ? State::FrameHeader : State::LegacyFrameType) {}

WebSocketFrameReader::Read WebSocketFrameReader::next() const {
  switch (state_) {
    case State::LegacyText:
      // Bounded like the RFC 6455 payloads: a peer that never sends the
      // terminator must not make the socket buffer without end.
      return {kMaxWebSocketPayload + 1, true};
    case State::Length16:
      return {2, false};
    case State::Length64:
      return {8, false};
    case State::MaskingKey:
      return {4, false};
    case State::Payload:
      return {payloadLength_, false};
    case State::LegacyFrameType:
    case State::FrameHeader:
    case State::PayloadLength:
      break;
  }
  return {1, false};
}

Step WebSocketFrameReader::take(std::string_view bytes) {
  // The bytes must fit what next() asks for in the current state, so a short or overlong read ends
  // the exchange before any byte is indexed.
  Read wanted = next();
  if (wanted.toTerminator ? bytes.empty() || bytes.size() > wanted.length ||
                                static_cast<uint8_t>(bytes.back()) != 0xFF
                          : bytes.size() != wanted.length)
    return end();
  auto byte = [&bytes](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  switch (state_) {
    case State::LegacyFrameType:
      if (byte(0) > 0x7F) return end();
      state_ = State::LegacyText;
      return more();
    case State::LegacyText:
      state_ = State::LegacyFrameType;
      bytes.remove_suffix(1);  // the terminator
      return message(std::string(bytes));
    case State::FrameHeader:
      if (!isValidWebSocketFrame(byte(0))) return end();
      opcode_ = byte(0) & 0x0F;
      state_ = State::PayloadLength;
      return more();
    case State::PayloadLength: {
      masked_ = (byte(0) & 0x80) != 0;
      uint8_t length = byte(0) & 0x7F;
      if (length == 126) {
        state_ = State::Length16;
        return more();
      }
      if (length == 127) {
        state_ = State::Length64;
        return more();
      }
      payloadLength_ = length;
      return afterLength();
    }
    case State::Length16:
      // High byte first: 0x01 0x2C gives 300. Two bytes reach at most 65,535, which is
      // kMaxWebSocketPayload, so no further limit check is needed.
      payloadLength_ = static_cast<size_t>(byte(0)) * 256 + byte(1);
      return afterLength();
    case State::Length64:
      // Payloads beyond 65,535 bytes are not accepted.
      return end();
    case State::MaskingKey:
      for (size_t i = 0; i < 4; ++i) maskingKey_[i] = byte(i);
      state_ = State::Payload;
      // A masked frame carries its key even when empty, so the shortcut for no payload comes only
      // after the key is read.
      if (payloadLength_ == 0) return payload({});
      return more();
    case State::Payload:
      return payload(bytes);
  }
  return end();
}

Step WebSocketFrameReader::afterLength() {
  if (masked_) {
    state_ = State::MaskingKey;
    return more();
  }
  state_ = State::Payload;
  // An empty payload is taken at once: a read of no bytes need not be answered.
  if (payloadLength_ == 0) return payload({});
  return more();
}

// The opcode is judged here, once the length, key and payload have been read.
Step WebSocketFrameReader::payload(std::string_view bytes) {
  // Continuation, binary, close, ping and pong frames all end the exchange.
  if (opcode_ != kOpText) return end();
  std::string text(bytes);
  if (masked_) {
    // The four key bytes repeat over the payload: byte 5 is XORed with key byte 1.
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char>(text[i] ^ maskingKey_[i % 4]);
  }
  // Only the state is reset; the next header overwrites the opcode, mask flag and length before
  // they are used.
  state_ = State::FrameHeader;
  return message(std::move(text));
}

}  // namespace qv
