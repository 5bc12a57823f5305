// Keep-alive connections that wait for their next request hold no read buffer:
// 1,000 of them, each authenticated and served once, must grow the real
// server's resident memory by far less than a read buffer apiece.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace qv::test {
namespace {

constexpr int kIdleConnections = 1000;
// About 2 KiB apiece is what a quiet connection holds (its socket, its
// connection object, the event loop's records): a read buffer each, the
// request and reply texts a busy connection keeps for its next exchange, or
// the freed buffers of the connections that were busy a moment ago left
// resident would exceed this.
constexpr long kGrowthLimitKb = 3 * 1024;

// One connection: a request without credentials, then one with them.
bool serveOnce(RawClient& client, const std::string& path) {
  client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::optional<RawResponse> challenge = client.readResponse();
  if (!challenge || challenge->status != 401) return false;
  std::optional<std::string> nonce = challengeNonce(challenge->headers);
  if (!nonce) return false;
  client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
              digestAuthorization("user", "secret", "GET", path, *nonce, 1) + "\r\n\r\n");
  std::optional<RawResponse> response = client.readResponse();
  return response && response->status == 200 && response->body.size() == 4096;
}

TEST(IdleConnectionMemory, AThousandIdleKeepAliveConnectionsCostLittleMemory) {
  TempDir root;
  root.write("small.bin", std::string(4096, 's'));
  // Four loops, whatever the machine: each loop's allocator arena costs some
  // 40 KiB however few connections it serves, a cost of the cores and not of
  // idle connections (on 15 cores it alone took this test to its limit).
  BinaryServer server(root.path(), "user", "secret", {}, {{"QUORVALIS_THREADS", "4"}});
  ASSERT_NE(server.port(), 0);
  // The first requests also wait until the server has taken its credentials.
  bool warm = false;
  for (int attempt = 0; attempt < 50 && !warm; ++attempt) {
    RawClient warmUp(server.port());
    warm = serveOnce(warmUp, "/small.bin");
    if (!warm) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(warm);
  long before = server.residentKb();

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kIdleConnections; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(serveOnce(*clients.back(), "/small.bin")) << "connection " << i;
  }
  // A connection served a moment ago keeps its buffer for its next request
  // a little while; these are idle only once that is over.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long after = server.residentKb();
  RecordProperty("idle_connections_growth_kb", std::to_string(after - before));

  // Every connection is still open and served.
  ASSERT_TRUE(serveOnce(*clients.front(), "/small.bin"));
  ASSERT_TRUE(serveOnce(*clients.back(), "/small.bin"));
  if (kMeasuresMemory) {
    EXPECT_GT(before, 0);
    EXPECT_LT(after - before, kGrowthLimitKb)
        << "resident memory grew by " << after - before << " KiB for " << kIdleConnections
        << " idle connections";
  }
}

}  // namespace
}  // namespace qv::test
