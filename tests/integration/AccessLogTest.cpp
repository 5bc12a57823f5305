// The access log of the real binary: a line per answered request, fields a
// client chose escaped, no credentials, and a new file after SIGHUP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "TestSupport.h"

namespace qv {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Lines are written off the request path: wait (bounded) until `count` are there.
std::vector<std::string> waitForLines(const std::string& path, size_t count) {
  for (int i = 0; i < 1000 && lines(test::readWholeFile(path)).size() < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return lines(test::readWholeFile(path));
}

// One request without credentials on its own connection; its status.
int unauthenticatedGet(uint16_t port, const std::string& path) {
  test::RawClient client(port);
  client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::optional<test::RawResponse> reply = client.readResponse();
  return reply ? reply->status : 0;
}

// address - user [time] "request line" status bytes "referer" "agent" microseconds
const std::regex kLine(
    R"re(^127\.0\.0\.1 - (\S+) \[\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} \+0000\] "((?:[^"\\]|\\.)*)" (\d{3}) (\d+|-) "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)" (\d+)$)re");

struct Entry {
  std::string user, request, status, bytes, referer, agent;
};

Entry parse(const std::string& line) {
  std::smatch m;
  EXPECT_TRUE(std::regex_match(line, m, kLine)) << line;
  if (m.empty()) return {};
  return {m[1], m[2], m[3], m[4], m[5], m[6]};
}

TEST(AccessLog, ALinePerRequestWithItsStatusAndBytesAndNoCredentials) {
  test::TempDir dir;
  dir.write("root/hello.txt", "hello, log");
  std::string logPath = dir.file("access.log");
  test::BinaryServer server(dir.file("root"), "alice", "pa55-word", {"-accesslog", logPath});

  test::CurlClient alice("alice", "pa55-word");
  EXPECT_EQ(alice
                .request("GET", server.url("/hello.txt"),
                         {"User-Agent: test-agent/1.0", "Referer: http://example.org/from"})
                .status,
            200);
  ASSERT_EQ(waitForLines(logPath, 2).size(), 2u);
  EXPECT_EQ(alice.request("GET", server.url("/missing.txt")).status, 404);
  EXPECT_EQ(alice.request("PUT", server.url("/new.txt"), {}, std::string(1234, 'p')).status, 201);
  test::CurlClient wrong("alice", "not-the-password");
  EXPECT_EQ(wrong.request("GET", server.url("/hello.txt")).status, 401);
  // Quotes, a backslash and a tab in a field a client chooses.
  EXPECT_EQ(
      alice.request("GET", server.url("/hello.txt"), {"User-Agent: evil\" 200 5 \"-\" \"x\\y\tz"})
          .status,
      200);

  std::string text;
  std::vector<std::string> all;
  // Each connection logs when its reply has gone, on its own thread: the
  // last request's line can come before another connection's, and a line
  // can be read while it is being written. Wait for all seven, whole.
  for (int i = 0; i < 1000; ++i) {
    text = test::readWholeFile(logPath);
    all = lines(text);
    if (all.size() >= 7 && text.back() == '\n') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Digest: the first request of a client is refused with a challenge (401,
  // no user), then answered; curl sends credentials at once from then on.
  std::vector<Entry> entries;
  for (const std::string& line : all) entries.push_back(parse(line));
  auto find = [&](const std::string& request, const std::string& status) -> const Entry* {
    for (const Entry& e : entries)
      if (e.request == request && e.status == status) return &e;
    return nullptr;
  };
  const Entry* got = find("GET /hello.txt HTTP/1.1", "200");
  ASSERT_TRUE(got) << text;
  EXPECT_EQ(got->user, "alice");
  EXPECT_EQ(got->bytes, "10");
  EXPECT_EQ(got->referer, "http://example.org/from");
  EXPECT_EQ(got->agent, "test-agent/1.0");
  const Entry* challenge = find("GET /hello.txt HTTP/1.1", "401");
  ASSERT_TRUE(challenge) << text;
  EXPECT_EQ(challenge->user, "-");
  const Entry* missing = find("GET /missing.txt HTTP/1.1", "404");
  ASSERT_TRUE(missing) << text;
  EXPECT_EQ(missing->user, "alice");
  EXPECT_EQ(missing->bytes, "-");
  const Entry* put = find("PUT /new.txt HTTP/1.1", "201");
  ASSERT_TRUE(put) << text;
  EXPECT_EQ(put->user, "alice");
  EXPECT_EQ(put->bytes, "-") << "a 201 without a body";
  int refusals = 0;
  for (const Entry& e : entries) refusals += e.status == "401" ? 1 : 0;
  EXPECT_EQ(refusals, 3) << "two challenges and the wrong password's refusal\n" << text;

  // The forged agent stays inside its field, escaped.
  const Entry* evil = nullptr;
  for (const Entry& e : entries)
    if (e.agent.find("evil") != std::string::npos && e.status == "200") evil = &e;
  ASSERT_TRUE(evil) << text;
  EXPECT_EQ(evil->agent, R"(evil\" 200 5 \"-\" \"x\\y\x09z)");

  // Neither the password, nor the Authorization header, nor a nonce.
  EXPECT_EQ(text.find("pa55-word"), std::string::npos);
  EXPECT_EQ(text.find("not-the-password"), std::string::npos);
  EXPECT_EQ(text.find("Digest"), std::string::npos);
  EXPECT_EQ(text.find("nonce"), std::string::npos);
  EXPECT_EQ(text.find("Authorization"), std::string::npos);
}

TEST(AccessLog, SighupOpensTheFileAgainAfterItWasMoved) {
  test::TempDir dir;
  dir.write("root/a.txt", "a");
  std::string logPath = dir.file("access.log");
  test::BinaryServer server(dir.file("root"), "", "", {"-accesslog", logPath});
  EXPECT_EQ(unauthenticatedGet(server.port(), "/a.txt"), 401);
  ASSERT_EQ(waitForLines(logPath, 1).size(), 1u);

  std::filesystem::rename(logPath, dir.file("access.log.1"));
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  for (int i = 0; i < 1000 && !std::filesystem::exists(logPath); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(logPath)) << server.log();
  EXPECT_EQ(unauthenticatedGet(server.port(), "/b.txt"), 401);
  std::vector<std::string> fresh = waitForLines(logPath, 1);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0].find("\"GET /b.txt HTTP/1.1\" 401"), std::string::npos) << fresh[0];
  std::vector<std::string> old = lines(test::readWholeFile(dir.file("access.log.1")));
  ASSERT_EQ(old.size(), 1u);
  EXPECT_NE(old[0].find("\"GET /a.txt HTTP/1.1\" 401"), std::string::npos) << old[0];
  // Still serving, and SIGTERM still ends it cleanly.
  EXPECT_EQ(server.stop(), 0);
}

TEST(AccessLog, DashWritesToStandardOutput) {
  test::TempDir dir;
  dir.mkdir("root");
  test::BinaryServer server(dir.file("root"), "", "", {"-accesslog", "-"});
  EXPECT_EQ(unauthenticatedGet(server.port(), "/x"), 401);
  std::string log;
  for (int i = 0; i < 1000; ++i) {
    log = server.log();
    if (log.find("\"GET /x HTTP/1.1\" 401") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(log.find("127.0.0.1 - - ["), std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /x HTTP/1.1\" 401 - \"-\" \"-\" "), std::string::npos) << log;
}

TEST(AccessLog, AFileThatCannotBeOpenedStopsStartUp) {
  test::TempDir dir;
  dir.mkdir("root");
  std::string command = std::string(QV_BINARY) + " -root " + dir.file("root") +
                        " -port 0 -accesslog " + dir.file("no-such-folder/access.log") + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_TRUE(p);
  std::string output;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) output.append(buffer, n);
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << output;
  EXPECT_NE(output.find("no-such-folder/access.log"), std::string::npos) << output;
  EXPECT_EQ(output.find("Started HTTP server"), std::string::npos) << output;
}

}  // namespace
}  // namespace qv
