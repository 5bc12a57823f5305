// WebSocket frames: how they are written, and how a client's are read one
// socket read at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "websocket/WebSocketFrames.h"

namespace qv {
namespace {

// The lengths sit on both sides of each change in the header format. Up to 125 the second byte
// holds the length itself, from 126 it holds 0x7E and two big-endian bytes follow, and from 65536
// it holds 0x7F and eight follow. So 126 is written as 0x7E, 0x00, 0x7E.
TEST(WebSocketFrame, HeaderSizeFollowsThePayloadLength) {
  struct Case {
    size_t length;
    std::vector<uint8_t> header;
  };
  const std::vector<Case> cases = {
      {0, {0x81, 0x00}},
      {125, {0x81, 0x7D}},
      {126, {0x81, 0x7E, 0x00, 0x7E}},
      {65535, {0x81, 0x7E, 0xFF, 0xFF}},
      {65536, {0x81, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    std::string payload(c.length, '\0');
    // A repeating alphabet, unlike a run of one byte, makes a payload copied from the wrong offset
    // compare unequal.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    Data frame = webSocketFrame(Data::fromString(payload), true);
    // The size is asserted first because the slices below rely on the header and the whole payload
    // being there.
    ASSERT_EQ(frame.size(), c.header.size() + c.length) << c.length;
    EXPECT_EQ(frame.slice(0, c.header.size()).vector(), c.header) << c.length;
    EXPECT_EQ(frame.slice(c.header.size(), c.length).string(), payload) << c.length;
  }
}

TEST(WebSocketFrame, LegacyFramesAreDelimited) {
  Data frame = webSocketFrame(Data::fromString(std::string_view("hi")), false);
  EXPECT_EQ(frame.vector(), (std::vector<uint8_t>{0x00, 'h', 'i', 0xFF}));
  // An empty payload still gets both delimiters, so a client can tell it from no frame at all.
  Data empty = webSocketFrame(Data(), false);
  EXPECT_EQ(empty.vector(), (std::vector<uint8_t>{0x00, 0xFF}));
}

TEST(WebSocketFrame, FirstByteValidity) {
  for (int opcode = 0; opcode < 16; ++opcode) {
    // Opcodes 0 to 2 and 8 to 10 are accepted, 3 to 7 and 11 to 15 are not, and the top bit makes
    // no difference to either group.
    bool known = opcode <= 2 || (opcode >= 8 && opcode <= 10);
    for (uint8_t fin : {0x00, 0x80}) {
      EXPECT_EQ(isValidWebSocketFrame(static_cast<uint8_t>(fin | opcode)), known)
          << "opcode " << opcode << " fin " << int(fin);
    }
  }
  // 0x81 passes on its own, so a rejection here can only come from the reserved bits, tried singly
  // and then all three together.
  for (uint8_t reserved : {0x10, 0x20, 0x40, 0x70})
    EXPECT_FALSE(isValidWebSocketFrame(static_cast<uint8_t>(0x81 | reserved))) << int(reserved);
}

// The events of reading `stream` as the endpoint does: each read what the
// reader asks for. "..." when the stream ends before a read is complete,
// "cut" when a legacy frame has no terminator within its bound.
std::vector<std::string> readAll(bool rfc6455, const std::string& stream) {
  WebSocketFrameReader reader(rfc6455);
  std::vector<std::string> events;
  std::string_view rest = stream;
  // The only ways out are the returns, so every event list closes with "end", "cut" or "...".
  while (true) {
    WebSocketFrameReader::Read read = reader.next();
    size_t length = read.length;
    if (read.toTerminator) {
      size_t end = rest.find('\xFF');
      if (end == std::string_view::npos) {
        // Here the length is an upper bound that counts the terminator. Once that many bytes hold
        // no 0xFF, more input cannot complete the frame. With fewer, the stream has merely run
        // out.
        events.push_back(rest.size() >= read.length ? "cut" : "...");
        return events;
      }
      // The index of the terminator is one less than the bytes to read. After the type byte, 65535
      // characters and 0xFF make 65536 bytes, which still fits, while one character more is cut.
      if (end + 1 > read.length) {
        events.push_back("cut");
        return events;
      }
      length = end + 1;
    }
    if (rest.size() < length) {
      events.push_back("...");
      return events;
    }
    // The reader gets exactly the bytes of this read, with the 0xFF included for a legacy frame.
    WebSocketFrameReader::Step step = reader.take(rest.substr(0, length));
    rest.remove_prefix(length);
    if (step.outcome == WebSocketFrameReader::Outcome::End) {
      events.push_back("end");
      return events;
    }
    // Other outcomes leave no event and the loop reads on. A message without text is recorded as
    // not UTF-8 and does not end the reading either.
    if (step.outcome == WebSocketFrameReader::Outcome::Message)
      events.push_back(step.message ? "\"" + *step.message + "\"" : "not UTF-8");
  }
}

// Appending byte by byte keeps zero bytes, at which a plain C string would stop. Taking ints
// allows values such as 0x81 in the braces where char is signed.
std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (int value : values) text += static_cast<char>(value);
  return text;
}

TEST(WebSocketFrameReader, ClientFrames) {
  const std::string key = bytes({1, 2, 3, 4});
  // Masking XORs each payload byte with the key byte at the same position modulo four, so two
  // characters use only the first two key bytes: 0x68 becomes 0x69 and 0x69 becomes 0x6B.
  const std::string maskedHi = bytes({'h' ^ 1, 'i' ^ 2});
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> events;
  };
  // The 64-bit form ends the reading even for a length of 3. In "two in a row" the second frame
  // lacks the final bit, 0x01 instead of 0x81, and is still delivered as a message of its own.
  const Case cases[] = {
      {"unmasked", bytes({0x81, 2}) + "hi", {"\"hi\"", "..."}},
      {"masked", bytes({0x81, 0x82}) + key + maskedHi, {"\"hi\"", "..."}},
      {"empty", bytes({0x81, 0, 0x81, 0x80}) + key, {"\"\"", "\"\"", "..."}},
      {"16-bit length", bytes({0x81, 126, 0, 3}) + "abc", {"\"abc\"", "..."}},
      {"64-bit length", bytes({0x81, 127, 0, 0, 0, 0, 0, 0, 0, 3}) + "abc", {"end"}},
      {"two in a row", bytes({0x81, 1}) + "a" + bytes({0x01, 1}) + "b", {"\"a\"", "\"b\"", "..."}},
      {"not UTF-8", bytes({0x81, 2, 0xC3, 0x28}), {"not UTF-8", "..."}},
      {"binary", bytes({0x82, 1}) + "x", {"end"}},
      {"close", bytes({0x88, 0}), {"end"}},
      {"ping after text", bytes({0x81, 1}) + "a" + bytes({0x89, 0}), {"\"a\"", "end"}},
      {"continuation", bytes({0x80, 1}) + "x", {"end"}},
      {"reserved bit", bytes({0xC1, 1}) + "x", {"end"}},
      {"unknown opcode", bytes({0x83, 0}), {"end"}},
      {"cut in the payload", bytes({0x81, 5}) + "ab", {"..."}},
  };
  for (const Case& c : cases) EXPECT_EQ(readAll(true, c.stream), c.events) << c.name;
}

TEST(WebSocketFrameReader, LegacyFrames) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> events;
  };
  // A type byte of 0x80 or more ends the reading, and 0xC0 can never occur in UTF-8.
  const Case cases[] = {
      {"text", bytes({0}) + "hi" + bytes({0xFF}), {"\"hi\"", "..."}},
      {"two", bytes({0, 'a', 0xFF, 0, 0xFF}), {"\"a\"", "\"\"", "..."}},
      {"any type up to 0x7F", bytes({0x7F, 'a', 0xFF}), {"\"a\"", "..."}},
      {"high type", bytes({0x80, 0}), {"end"}},
      {"not UTF-8", bytes({0, 0xC0, 0xFF}), {"not UTF-8", "..."}},
      {"longest",
       bytes({0}) + std::string(65535, 'x') + bytes({0xFF}),
       {"\"" + std::string(65535, 'x') + "\"", "..."}},
      {"too long", bytes({0}) + std::string(65536, 'x') + bytes({0xFF}), {"cut"}},
  };
  for (const Case& c : cases) EXPECT_EQ(readAll(false, c.stream), c.events) << c.name;
}

TEST(WebSocketFrameReader, BytesOtherThanAskedForEnd) {
  WebSocketFrameReader rfc(true);
  EXPECT_EQ(rfc.take("").outcome, WebSocketFrameReader::Outcome::End);
  WebSocketFrameReader legacy(false);
  // The type byte has to be accepted first, so that the next call is judged as a payload, which
  // must finish with 0xFF.
  ASSERT_EQ(legacy.take(bytes({0})).outcome, WebSocketFrameReader::Outcome::More);
  EXPECT_EQ(legacy.take("no terminator").outcome, WebSocketFrameReader::Outcome::End);
}

}  // namespace
}  // namespace qv
