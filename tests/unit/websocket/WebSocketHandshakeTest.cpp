// The endpoint's request tests and handshake values, without a socket.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "websocket/WebSocket.h"

namespace qv {
namespace {

// Fields come from a map, so a name can occur only once in a request and the fields are set in
// sorted order, not in the order a case lists them.
HTTPMessagePtr requestWith(const std::map<std::string, std::string>& fields,
                           const std::string& target = "/chat") {
  auto request = HTTPMessage::request("GET", target, "HTTP/1.1");
  for (const auto& [name, value] : fields) request->setHeaderField(name, value);
  return request;
}

std::vector<uint8_t> bytesOf(const Data& data) {
  return data.vector();
}

TEST(WebSocketRequest, RecognisesUpgradeRequests) {
  struct Case {
    std::map<std::string, std::string> fields;
    bool expected;
  };
  // Both fields are required and letter case is ignored. Upgrade has to match as a whole, so
  // "websocket2" fails, while Connection may carry the word within a comma-separated list.
  const std::vector<Case> cases = {
      {{{"Upgrade", "WebSocket"}, {"Connection", "Upgrade"}}, true},
      {{{"Upgrade", "websocket"}, {"Connection", "keep-alive, Upgrade"}}, true},
      {{{"Upgrade", "WEBSOCKET"}, {"Connection", "UPGRADE"}}, true},
      {{{"Connection", "Upgrade"}}, false},
      {{{"Upgrade", "websocket"}}, false},
      {{{"Upgrade", "h2c"}, {"Connection", "Upgrade"}}, false},
      {{{"Upgrade", "websocket2"}, {"Connection", "Upgrade"}}, false},
      {{{"Upgrade", "websocket"}, {"Connection", "keep-alive"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    auto request = requestWith(c.fields);
    std::string label;
    // The label spells out the fields, because all cases share one expectation and a failure would
    // not show which of them broke.
    for (const auto& [n, v] : c.fields) label += n + ": " + v + "; ";
    EXPECT_EQ(WebSocket::isWebSocketRequest(*request), c.expected) << label;
  }
}

TEST(WebSocketRequest, TellsTheProtocolGenerations) {
  struct Case {
    std::map<std::string, std::string> fields;
    bool version76;
    bool rfc6455;
  };
  // The older generation needs both numbered keys, and one alone counts as neither generation. The
  // lower-case name in the fourth case shows that the field lookup ignores case.
  const std::vector<Case> cases = {
      {{{"Sec-WebSocket-Key1", "1 2"}, {"Sec-WebSocket-Key2", "3 4"}}, true, false},
      {{{"Sec-WebSocket-Key1", "1 2"}}, false, false},
      {{{"Sec-WebSocket-Key2", "3 4"}}, false, false},
      {{{"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}}, false, true},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    auto request = requestWith(c.fields);
    EXPECT_EQ(WebSocket::isVersion76Request(*request), c.version76);
    EXPECT_EQ(WebSocket::isRFC6455Request(*request), c.rfc6455);
  }
}

TEST(WebSocketHandshake, AcceptValueOfTheStandardsSampleKey) {
  // Key and answer are the sample pair from RFC 6455, where the answer is the Base64 of a SHA-1
  // over the key followed by a fixed GUID.
  WebSocket ws(requestWith({{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}), nullptr);
  EXPECT_EQ(ws.secWebSocketKeyResponseHeaderValue(), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  // Without the key there is no value at all, as opposed to a hash of an empty key.
  WebSocket withoutKey(requestWith({}), nullptr);
  EXPECT_EQ(withoutKey.secWebSocketKeyResponseHeaderValue(), std::nullopt);
}

TEST(WebSocketHandshake, Version76KeyNumbers) {
  struct Case {
    std::string key;
    std::vector<uint8_t> expected;
  };
  // The digits are joined into one number, divided by the count of spaces and stored as four
  // big-endian bytes; other characters are skipped. In the fifth key the digits give 4146546015
  // and there are five spaces, so the result is 829309203, or 0x316E4113. A key without spaces
  // yields zero instead of a division by zero.
  const std::vector<Case> cases = {
      {"12   ", {0, 0, 0, 4}},                             // 12 / 3 spaces
      {" 1x 2 ", {0, 0, 0, 4}},                            // digits and spaces scattered
      {"12", {0, 0, 0, 0}},                                // no spaces
      {"", {0, 0, 0, 0}},                                  // nothing at all
      {"4 @1  46546xW%0l 1 5", {0x31, 0x6e, 0x41, 0x13}},  // 4146546015 / 5
      {"12998 5 Y3 1  .P00", {0x0f, 0x7e, 0xd6, 0x3c}},    // 1299853100 / 5
      {"4294967297 ", {0, 0, 0, 1}},                       // 2^32 + 1: only the low 32 bits
  };
  for (const auto& c : cases) EXPECT_EQ(bytesOf(WebSocket::processKey(c.key)), c.expected) << c.key;
}

TEST(WebSocketHandshake, OriginAndLocationFromTheRequest) {
  // The origin is returned unchanged. The location joins the ws scheme, the Host field with its
  // port and the request target with its query.
  WebSocket ws(
      requestWith({{"Origin", "http://origin.test"}, {"Host", "example.com:8080"}}, "/chat?room=1"),
      nullptr);
  EXPECT_EQ(ws.originResponseHeaderValue(), "http://origin.test");
  EXPECT_EQ(ws.locationResponseHeaderValue(), "ws://example.com:8080/chat?room=1");
}

}  // namespace
}  // namespace qv
