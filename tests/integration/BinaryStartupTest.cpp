// The real binary: its console lines, serving, signals and usage errors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "TestSupport.h"

namespace qv {
namespace {

// Console layout: "2026-12-16 08:32:58:123 quorvalis[1234:1a2b] message".
bool hasConsoleLine(const std::string& log, const std::string& message) {
  size_t at = log.find(message);
  if (at == std::string::npos) return false;
  size_t lineStart = log.rfind('\n', at);
  lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
  std::string prefix = log.substr(lineStart, at - lineStart);
  static const std::regex layout(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{3} quorvalis\[\d+:[0-9a-f]{1,8}\] )");
  return std::regex_match(prefix, layout);
}

// Times the stop: alone, so that a busy machine does not stretch it.
TEST(BinarySerial, StartsServesAndStopsOnSigterm) {
  test::TempDir dir;
  dir.write("f.txt", "content");
  test::BinaryServer server(dir.path(), "u", "p");
  std::string port = std::to_string(server.port());
  EXPECT_TRUE(hasConsoleLine(server.log(), "HTTPServer: Started HTTP server on port " + port))
      << server.log();

  test::CurlClient curl("u", "p");
  auto r = curl.request("GET", server.url("/f.txt"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "content");

  // The start-up line comes after start, with the port as given (0).
  for (int i = 0; i < 100 && server.log().find("uname u") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(hasConsoleLine(server.log(), "root " + dir.path() + ", port 0, uname u"))
      << server.log();
  EXPECT_EQ(server.log().find(" p\n"), std::string::npos) << "the password is never shown";

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(server.stop(std::chrono::seconds(3)), 0);
  // On its own, well before stop() would kill it (generous for sanitizer builds).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(server.log().find("Sanitizer"), std::string::npos) << server.log();
}

TEST(Binary, StartUpLineShowsTheFullPortValue) {
  test::TempDir dir;
  // 65536 + 0 narrows to port 0, a free port; the line shows the value given.
  test::BinaryServer server(dir.path(), "u", "p", {"-port", "65536"});
  for (int i = 0; i < 100 && server.log().find("uname") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(server.log().find("port 65536, uname u"), std::string::npos) << server.log();
  EXPECT_NE(server.port(), 0);
  EXPECT_EQ(server.stop(), 0);
}

TEST(Binary, PortInUseIsReportedAndTheProcessStaysUp) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string busy = std::to_string(ntohs(addr.sin_port));

  test::TempDir dir;
  std::string log = dir.file("log");
  std::string cmd = std::string("QUORVALIS_INTERFACE=127.0.0.1 ") + QV_BINARY + " -root " +
                    dir.path() + " -port " + busy + " -user u -pwd p > " + log + " 2>&1 & echo $!";
  FILE* p = ::popen(cmd.c_str(), "r");
  int pid = 0;
  ASSERT_EQ(std::fscanf(p, "%d", &pid), 1);
  ::pclose(p);
  std::string text;
  for (int i = 0; i < 300 && text.find("uname u") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = dir.read("log");
  }
  EXPECT_TRUE(hasConsoleLine(text, "HTTPServer: Failed to start HTTP Server: ")) << text;
  EXPECT_TRUE(hasConsoleLine(text, "Error starting HTTP Server: ")) << text;
  EXPECT_LT(text.find("HTTPServer: Failed to start"), text.find("Error starting HTTP Server"));
  EXPECT_NE(text.find("bind"), std::string::npos) << text;
  EXPECT_EQ(::kill(pid, 0), 0) << "the process stays up";
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 300 && ::kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(pid, 0), 0);
  ::close(fd);
}

TEST(Binary, OptionWithoutValueIsAUsageError) {
  std::string cmd = std::string(QV_BINARY) + " -root /tmp -pwd 2>&1; echo \"status=$?\"";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  EXPECT_NE(out.find("-pwd needs a value"), std::string::npos) << out;
  EXPECT_NE(out.find("usage:"), std::string::npos);
  EXPECT_NE(out.find("status=2"), std::string::npos) << out;
  EXPECT_EQ(out.find("Started HTTP server"), std::string::npos) << "nothing started";
}

// Runs the binary to its end (bounded); its console output and "status=N".
std::string runToExit(const std::string& arguments) {
  std::string cmd = "QUORVALIS_INTERFACE=127.0.0.1 timeout 20 " + std::string(QV_BINARY) +
                    " -port 0 -user u -pwd p " + arguments + " 2>&1; echo \"status=$?\"";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(Binary, UnusableCertificateOrKeyStopsStartUpWithStatusOne) {
  test::TempDir dir;
  auto pair = test::makeSelfSignedPair(dir, "a");
  auto other = test::makeSelfSignedPair(dir, "b");
  dir.write("wrong-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    const char* reason;
  };
  for (const Case& c : {
           Case{"wrong key", pair.certificateFile, dir.file("wrong-key.pem"), "private key"},
           Case{"missing file", dir.file("missing.pem"), pair.keyFile, "No such file"},
           Case{"mismatched pair", pair.certificateFile, other.keyFile, "does not belong"},
       }) {
    SCOPED_TRACE(c.name);
    std::string out = runToExit("-root " + dir.path() + " -cert " + c.cert + " -key " + c.key);
    EXPECT_NE(out.find("status=1\n"), std::string::npos) << out;
    EXPECT_TRUE(hasConsoleLine(out, "Cannot serve HTTPS: ")) << out;
    EXPECT_NE(out.find(c.reason), std::string::npos) << out;
    EXPECT_EQ(out.find("Started HTTP server"), std::string::npos) << "nothing started";
  }
}

TEST(Binary, CertificateWithoutKeyIsAUsageError) {
  for (const char* option : {"-cert", "-key"}) {
    std::string out = runToExit(std::string("-root /tmp ") + option + " /tmp/x.pem");
    EXPECT_NE(out.find("-cert and -key must be given together"), std::string::npos) << out;
    EXPECT_NE(out.find("usage:"), std::string::npos);
    EXPECT_NE(out.find("status=2"), std::string::npos) << out;
  }
}

TEST(Binary, ServesHttpsWithAGoodPair) {
  test::TempDir dir;
  dir.write("f.txt", "secret content");
  auto pair = test::makeSelfSignedPair(dir);
  test::BinaryServer server(dir.path(), "u", "p",
                            {"-cert", pair.certificateFile, "-key", pair.keyFile});
  // The credentials are set after the listener starts; the start-up line follows them.
  for (int i = 0; i < 300 && server.log().find("uname u") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  test::CurlClient curl("u", "p");
  curl.trustCertificate(pair.certificateFile);
  auto r = curl.request("GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/f.txt");
  EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "secret content");
  auto plain = curl.request("GET", server.url("/f.txt"));
  EXPECT_NE(plain.status, 200) << "no plain HTTP on the TLS port";
  // Clients are told the TLS forms of the address.
  std::string port = std::to_string(server.port());
  std::string expected = "Addresses for clients:\n  https://127.0.0.1:" + port +
                         "/\nIn GNOME Files (Other Locations, Connect to Server):\n"
                         "  davs://127.0.0.1:" +
                         port + "/\n";
  for (int i = 0; i < 300 && server.log().find(expected) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(server.log().find(expected), std::string::npos) << server.log();
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
}  // namespace qv
