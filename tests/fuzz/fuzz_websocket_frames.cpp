// WebSocket frames: the input read as a client's stream, one socket read at a
// time as the endpoint reads it, for either framing; and the input as a
// payload, framed (masked and not), reads back as the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "websocket/WebSocketFrames.h"

namespace {

using Reader = qv::WebSocketFrameReader;

// The messages read from `stream` until it ends or the reader ends; a
// message absent for text that is not UTF-8.
std::vector<std::optional<std::string>> readAll(bool rfc6455, std::string_view stream) {
  Reader reader(rfc6455);
  std::vector<std::optional<std::string>> messages;
  while (true) {
    Reader::Read read = reader.next();
    size_t length = read.length;
    if (read.toTerminator) {
      if (length != qv::kMaxWebSocketPayload + 1) abort();
      size_t end = stream.find('\xFF');
      if (end == std::string_view::npos || end + 1 > read.length) return messages;
      length = end + 1;
    } else if (length > qv::kMaxWebSocketPayload) {
      abort();
    }
    if (stream.size() < length) return messages;
    Reader::Step step = reader.take(stream.substr(0, length));
    stream.remove_prefix(length);
    if (step.outcome == Reader::Outcome::End) return messages;
    if (step.outcome == Reader::Outcome::Message) {
      if (step.message && step.message->size() > qv::kMaxWebSocketPayload) abort();
      messages.push_back(std::move(step.message));
    } else if (step.message) {
      abort();
    }
  }
}

std::string maskedFrame(std::string_view payload, const uint8_t key[4]) {
  std::string frame = "\x81";
  if (payload.size() <= 125) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  }
  frame.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i)
    frame += static_cast<char>(payload[i] ^ static_cast<char>(key[i % 4]));
  return frame;
}

// UTF-8 by the table of well-formed byte sequences in the Unicode standard
// (first byte, then the range allowed for the second), independent of the
// server's validator.
bool isWellFormedUtf8(std::string_view text) {
  struct Row {
    unsigned char firstLow, firstHigh, secondLow, secondHigh;
    size_t length;
  };
  static constexpr Row kRows[] = {
      {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
      {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
      {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  for (size_t i = 0; i < text.size();) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (byte(0) < 0x80) {
      ++i;
      continue;
    }
    const Row* row = nullptr;
    for (const Row& r : kRows)
      if (byte(0) >= r.firstLow && byte(0) <= r.firstHigh) row = &r;
    if (!row || text.size() - i < row->length) return false;
    if (byte(1) < row->secondLow || byte(1) > row->secondHigh) return false;
    for (size_t k = 2; k < row->length; ++k)
      if (byte(k) < 0x80 || byte(k) > 0xBF) return false;
    i += row->length;
  }
  return true;
}

void expectOne(const std::vector<std::optional<std::string>>& messages, std::string_view payload) {
  if (messages.size() != 1) abort();
  bool text = isWellFormedUtf8(payload);
  if (messages[0].has_value() != text || (text && *messages[0] != payload)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  readAll(true, input);
  readAll(false, input);

  std::string_view payload = input.substr(0, qv::kMaxWebSocketPayload);
  qv::Data plain = qv::webSocketFrame(qv::Data::copy(payload.data(), payload.size()), true);
  expectOne(readAll(true, plain.str()), payload);
  uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  for (size_t i = 0; i < 4 && i < size; ++i) key[i] = data[i];
  expectOne(readAll(true, maskedFrame(payload, key)), payload);
  // A legacy frame ends at its first 0xFF: a payload without one reads back.
  if (payload.find('\xFF') == std::string_view::npos) {
    qv::Data legacy = qv::webSocketFrame(qv::Data::copy(payload.data(), payload.size()), false);
    expectOne(readAll(false, legacy.str()), payload);
  }
  return 0;
}
