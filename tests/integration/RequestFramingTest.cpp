// Body framing by RFC 9112 over raw sockets: Content-Length is 1*DIGIT,
// chunk sizes are 1*HEXDIG with CRLF, anything else is 400 and close; both
// framings in one head are read as chunked and end the connection.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "EchoConnection.h"
#include "TestSupport.h"
#include "http/HTTPConnection.h"

namespace qv {
namespace {

using test::EchoConnection;

class RequestFraming : public ::testing::Test {
 protected:
  RequestFraming() : server(connectionClassOf<EchoConnection>(), dir.path()) {}

  // A connection that has its nonce: the request sent next is authenticated.
  struct AuthenticatedClient {
    explicit AuthenticatedClient(uint16_t port) : raw(port) {}
    test::RawClient raw;
    std::string nonce;
  };
  std::unique_ptr<AuthenticatedClient> connect() {
    auto client = std::make_unique<AuthenticatedClient>(server.port());
    client->nonce = test::fetchNonce(client->raw, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    if (client->nonce.empty()) return nullptr;
    return client;
  }
  std::string putHead(const AuthenticatedClient& client, unsigned nc = 1) {
    return "PUT /echo HTTP/1.1\r\nHost: x\r\nAuthorization: " +
           test::digestAuthorization("user", "secret", "PUT", "/echo", client.nonce, nc) + "\r\n";
  }

  test::TempDir dir;
  test::TestServer server;
};

TEST_F(RequestFraming, TableOfLengthsAndChunkSizes) {
  struct Case {
    const char* name;
    std::string framing;  // header lines after the head's Authorization
    std::string body;
    const char* echoed;  // nullptr: refused with 400 and close
  };
  const Case cases[] = {
      {"Length", "Content-Length: 3\r\n", "abc", "abc"},
      {"IdenticalLengthList", "Content-Length: 3, 3\r\n", "abc", "abc"},
      {"RepeatedLengthField", "Content-Length: 3\r\nContent-Length: 3\r\n", "abc", "abc"},
      {"NegativeLength", "Content-Length: -1\r\n", "abc", nullptr},
      {"HexLength", "Content-Length: 0x25\r\n", "abc", nullptr},
      {"SignedLength", "Content-Length: +3\r\n", "abc", nullptr},
      {"LengthWithTrailingText", "Content-Length: 3abc\r\n", "abc", nullptr},
      {"TwoNumbersInOneLength", "Content-Length: 3 4\r\n", "abcd", nullptr},
      {"EmptyLength", "Content-Length: \r\n", "", nullptr},
      {"LengthBeyond64Bits", "Content-Length: 18446744073709551616\r\n", "abc", nullptr},
      {"DifferentLengths", "Content-Length: 3, 4\r\n", "abcd", nullptr},
      {"Chunks", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"UpperCaseHexChunk", "Transfer-Encoding: chunked\r\n", "A\r\n0123456789\r\n0\r\n\r\n",
       "0123456789"},
      {"ChunkExtensions", "Transfer-Encoding: chunked\r\n",
       "5;name=value\r\nhello\r\n1 ; x\r\n!\r\n0;last\r\n\r\n", "hello!"},
      {"ChunkWithTrailer", "Transfer-Encoding: chunked\r\n", "2\r\nab\r\n0\r\nX-T: 1\r\n\r\n",
       "ab"},
      {"HexPrefixedChunk", "Transfer-Encoding: chunked\r\n", "0x5\r\nhello\r\n0\r\n\r\n", nullptr},
      {"SignedChunk", "Transfer-Encoding: chunked\r\n", "+5\r\nhello\r\n0\r\n\r\n", nullptr},
      {"NegativeChunk", "Transfer-Encoding: chunked\r\n", "-1\r\nhello\r\n0\r\n\r\n", nullptr},
      {"SpaceBeforeChunkSize", "Transfer-Encoding: chunked\r\n", " 5\r\nhello\r\n0\r\n\r\n",
       nullptr},
      {"BareLineFeedAfterChunkSize", "Transfer-Encoding: chunked\r\n", "5\nhello\r\n0\r\n\r\n",
       nullptr},
      {"TextAfterChunkSize", "Transfer-Encoding: chunked\r\n", "5x\r\nhello\r\n0\r\n\r\n", nullptr},
      {"EmptyChunkSize", "Transfer-Encoding: chunked\r\n", "\r\nhello\r\n0\r\n\r\n", nullptr},
      {"ChunkBeyond64Bits", "Transfer-Encoding: chunked\r\n", "10000000000000000\r\nx\r\n",
       nullptr},
      {"ChunkNotEndedByCrlf", "Transfer-Encoding: chunked\r\n", "3\r\nabcXY", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto client = connect();
    ASSERT_TRUE(client);
    client->raw.send(putHead(*client) + tc.framing + "\r\n" + tc.body);
    auto r = client->raw.readResponse();
    ASSERT_TRUE(r);
    if (tc.echoed == nullptr) {
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(r->headers.get("Connection"), "close");
      EXPECT_TRUE(client->raw.waitForClose()) << "a refused framing closes the connection";
      continue;
    }
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, tc.echoed);
    EXPECT_FALSE(r->headers.has("Connection"));
    // The connection stays in step: the next request is read as one.
    client->raw.send(putHead(*client, 2) + "Content-Length: 2\r\n\r\nok");
    auto next = client->raw.readResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "ok");
  }
}

TEST_F(RequestFraming, ARequestArrivingOneByteAtATimeIsReadAsOne) {
  // Every line end of the head, the chunk sizes and the trailer is split
  // between two reads, some of them between CR and LF.
  auto client = connect();
  ASSERT_TRUE(client);
  std::string request = putHead(*client) + "Transfer-Encoding: chunked\r\n\r\n" +
                        "3\r\nabc\r\n2\r\n\r\n\r\n0\r\n\r\n";
  for (char c : request) {
    client->raw.send(std::string(1, c));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto r = client->raw.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "abc\r\n");
}

TEST_F(RequestFraming, LengthAndChunksTogetherAreReadAsChunksThenTheConnectionCloses) {
  auto client = connect();
  ASSERT_TRUE(client);
  // A front end that believed the length would see "5\r\nhello" as the body and
  // the rest as a request of its own: here the chunks are the body.
  client->raw.send(putHead(*client) +
                   "Content-Length: 8\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "5\r\nhello\r\n0\r\n\r\n"
                   "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = client->raw.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->headers.get("Connection"), "close");
  EXPECT_EQ(client->raw.readUntilClose(), "") << "nothing after the reply: no second request";
}

TEST_F(RequestFraming, TrailersFollowTheFieldGrammar) {
  struct Case {
    const char* name;
    std::string trailer;  // the lines after the last chunk, before the empty line
    int status;
  };
  const Case cases[] = {
      {"None", "", 200},
      {"Fields", "X-Checksum: abc\r\nX-Empty:\r\nX-Tab:\tv \r\n", 200},
      {"Garbage", "garbage\r\n", 400},
      {"GarbageAfterAField", "X-T: 1\r\n%%%\r\n", 400},
      {"EmptyName", ": v\r\n", 400},
      {"SpaceBeforeColon", "X-T : 1\r\n", 400},
      {"FoldedValue", "X-T: 1\r\n  more\r\n", 400},
      {"ControlByte", "X-T: a\x01\r\n", 400},
      {"BareLineFeedInside", "X-T: a\nb\r\n", 400},
      {"LineOverTheLimit", "X-T: " + std::string(8190, 'v') + "\r\n", 431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto client = connect();
    ASSERT_TRUE(client);
    client->raw.send(putHead(*client) + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" +
                     tc.trailer + "\r\n");
    auto r = client->raw.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(r->body, "abc");
      continue;
    }
    EXPECT_EQ(r->headers.get("Connection"), "close");
    EXPECT_TRUE(client->raw.waitForClose());
  }
}

TEST_F(RequestFraming, OversizedHeadPartsAreAnsweredBeforeTheConnectionCloses) {
  std::string fields99;
  for (int i = 0; i < 99; ++i) fields99 += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"RequestLineOf8191Bytes", "GET /" + std::string(8191 - 16, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"RequestLineOf1MB", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"FieldLineOf8191Bytes",
       "GET /x HTTP/1.1\r\nX-Long: " + std::string(8191 - 10, 'v') + "\r\n\r\n", 431},
      {"FieldLineOf1MB", "GET /x HTTP/1.1\r\nX-Long: " + std::string(1 << 20, 'v') + "\r\n\r\n",
       431},
      {"HundredFieldLines", "GET /x HTTP/1.1\r\n" + fields99 + "X-99: v\r\n\r\n", 431},
      {"ManyMoreFieldLines", "GET /x HTTP/1.1\r\n" + fields99 + fields99 + fields99 + "\r\n", 431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::RawClient client(server.port());
    // The whole head goes out before the reply is read: the reply still
    // arrives, though the server stopped reading part of the way through.
    std::thread sender([&] { client.send(tc.head); });
    auto r = client.readResponse();
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->headers.get("Connection"), "close");
    EXPECT_TRUE(client.waitForClose());
  }
  // Up to the limits, a head is read: 8,190 bytes per line with its CRLF,
  // 99 field lines.
  test::RawClient client(server.port());
  client.send("GET /" + std::string(8190 - 16, 'a') + " HTTP/1.1\r\n" + fields99 +
              "\r\nGET /x HTTP/1.1\r\nX-Long: " + std::string(8190 - 10, 'v') + "\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
  }
}

}  // namespace
}  // namespace qv
