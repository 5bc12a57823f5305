// A GET with tens of thousands of ranges is answered at once with the whole
// body, and other clients are served meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "TestSupport.h"
#include "http/HTTPConnection.h"

namespace qv {
namespace {

class RangeFlood : public ::testing::Test {
 protected:
  RangeFlood() : server(connectionClassOf<HTTPConnection>(), dir.path()) {
    for (int i = 0; i < 200000; ++i) body.push_back(static_cast<char>('a' + i % 26));
    dir.write("big.txt", body);
    dir.write("small.txt", body.substr(0, 4900));
  }
  // The head lines of a GET with these Range field lines, authenticated on `raw`.
  std::string get(test::RawClient& raw, const std::string& uri,
                  const std::vector<std::string>& rangeLines) {
    std::string nonce = test::fetchNonce(raw, "GET " + uri + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head = "GET " + uri + " HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                       test::digestAuthorization("user", "secret", "GET", uri, nonce, 1) + "\r\n";
    for (const auto& line : rangeLines) head += "Range: " + line + "\r\n";
    return head + "\r\n";
  }

  test::TempDir dir;
  test::TestServer server;
  std::string body;
};

// `count` ranges of one byte each, every other byte, spread over as many
// field lines as the head line limit needs (the fields join into one list).
std::vector<std::string> rangeLines(int count) {
  std::vector<std::string> lines;
  std::string line = "bytes=";
  for (int i = 0; i < count; ++i) {
    std::string item = std::to_string(2 * i);
    if (line.size() + item.size() + 1 > 8000) {
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty() && line != "bytes=") line += ",";
    line += item;
  }
  lines.push_back(line);
  return lines;
}

TEST_F(RangeFlood, TensOfThousandsOfRangesGetTheWholeBodyWithoutStallingOthers) {
  std::vector<std::string> flood = rangeLines(63137);
  ASSERT_LT(flood.size(), 95u);
  test::RawClient attacker(server.port());
  std::string request = get(attacker, "/big.txt", flood);

  // Another client waits for its reply while the flood is being answered.
  auto other = std::async(std::launch::async, [&] {
    test::CurlClient curl;
    return curl.request("GET", server.url("/small.txt"));
  });
  attacker.send(request);
  auto r = attacker.readResponse(false, 20000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, body);
  EXPECT_FALSE(r->headers.has("Content-Range"));

  ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto small = other.get();
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body.size(), 4900u);
}

TEST_F(RangeFlood, ManyOneByteRangesOfASmallFileGetTheWholeFile) {
  test::RawClient raw(server.port());
  raw.send(get(raw, "/small.txt", rangeLines(600)));
  auto r = raw.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, body.substr(0, 4900)) << "no reply ten times the size of the file";
}

}  // namespace
}  // namespace qv
