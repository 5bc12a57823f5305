// The whole request head has one deadline (QUORVALIS_HEAD_TIMEOUT, shortened
// here to one second): a head that trickles in a line at a time is answered
// 408 and the connection closed, however quickly each line follows the last.
#include <gtest/gtest.h>

#include <chrono>

#include "TestSupport.h"

namespace qv::test {
namespace {

class HeadTimeout : public ::testing::Test {
 protected:
  TempDir root;
  BinaryServer server{root.path(), "user", "secret", {}, {{"QUORVALIS_HEAD_TIMEOUT", "1"}}};
};

TEST_F(HeadTimeout, AHeadSentALineAtATimeGets408) {
  RawClient client(server.port());
  auto start = std::chrono::steady_clock::now();
  client.send("GET / HTTP/1.1\r\n");
  // A field line every 200 ms: no line waits anywhere near the time-out, but
  // the head as a whole overruns it. Bounded: the old reading took 30 s per
  // line and would never answer here.
  std::optional<RawResponse> response;
  for (int line = 0; line < 100 && !response; ++line) {
    client.send("X-Line-" + std::to_string(line) + ": v\r\n");
    response = client.readResponse(false, 200);
  }
  ASSERT_TRUE(response) << "no answer to a head still arriving after 20 s";
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(response->status, 408);
  EXPECT_EQ(response->headers.get("Connection"), "close");
  EXPECT_TRUE(client.waitForClose());
  EXPECT_LT(elapsed, std::chrono::seconds(10)) << "one deadline for the head, not one per line";
}

TEST_F(HeadTimeout, AStalledRequestLineGets408) {
  RawClient client(server.port());
  client.send("PROPFIND /some/where HTTP/1.1");  // no line end yet
  std::optional<RawResponse> response = client.readResponse(false, 10000);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 408);
  EXPECT_TRUE(client.waitForClose());
}

TEST_F(HeadTimeout, AQuietConnectionClosesWithoutAnAnswer) {
  // Nothing of a request has arrived: there is nobody to answer.
  RawClient idle(server.port());
  EXPECT_EQ(idle.readUntilClose(10000), "");

  // Nor after a request, while the connection waits for the next one; a head
  // sent whole within the time is served as ever.
  RawClient kept(server.port());
  kept.send("OPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::optional<RawResponse> response = kept.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 401);
  EXPECT_EQ(kept.readUntilClose(10000), "");
}

}  // namespace
}  // namespace qv::test
