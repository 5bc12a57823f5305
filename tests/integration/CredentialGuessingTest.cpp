// Password guessing is slowed: after ten failed credential checks from one
// address within a minute, that address gets 429 with Retry-After, even
// with the right password, while other addresses are served. What real
// clients do in the normal course (a first request without credentials, a
// nonce that has expired, one from an earlier run) never counts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "TestSupport.h"

namespace qv {
namespace {

constexpr const char* kPassword = "secret";
constexpr const char* kGuess = "guess-7f3a";

struct Server {
  test::TempDir root;
  test::TempDir certs;
  test::CertificatePair pair;
  std::unique_ptr<test::BinaryServer> binary;
  bool tls = false;

  explicit Server(bool overTls, std::map<std::string, std::string> env = {}) : tls(overTls) {
    root.write("f.txt", "guarded");
    std::vector<std::string> args;
    if (tls) {
      pair = test::makeSelfSignedPair(certs);
      args = {"-cert", pair.certificateFile, "-key", pair.keyFile};
    }
    binary = std::make_unique<test::BinaryServer>(root.path(), "user", kPassword, args, env);
  }

  std::string url() const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(binary->port()) +
           "/f.txt";
  }

  // A GET by a fresh client whose connection comes from `source`: Basic
  // credentials are sent at once, Digest ones after the first 401.
  test::CurlResponse get(const std::string& password, long scheme,
                         const std::string& source = "127.0.0.1") const {
    test::CurlClient client("user", password);
    client.setAuthScheme(scheme);
    if (tls) client.trustCertificate(pair.certificateFile);
    std::string interface = "host!" + source;
    curl_easy_setopt(client.handle(), CURLOPT_INTERFACE, interface.c_str());
    return client.request("GET", url());
  }
};

int linesWith(const std::string& log, const std::string& a, const std::string& b) {
  int count = 0;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++count;
    start = end + 1;
  }
  return count;
}

TEST(CredentialGuessing, TenFailuresFromOneAddressRefuseItWhileOthersAreServed) {
  struct Case {
    const char* name;
    bool tls;
    long scheme;
  } cases[] = {{"Basic over TLS", true, CURLAUTH_BASIC},
               {"Digest in the clear", false, CURLAUTH_DIGEST}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(c.tls);
    for (int i = 0; i < 10; ++i)
      ASSERT_EQ(server.get(kGuess, c.scheme).status, 401) << "guess " << i + 1;

    // Refused now, the right password included, and told how long to wait.
    test::CurlResponse refused = server.get(kPassword, c.scheme);
    EXPECT_EQ(refused.code, CURLE_OK) << curl_easy_strerror(refused.code);
    EXPECT_EQ(refused.status, 429);
    EXPECT_NE(refused.body, "guarded");
    std::string retryAfter = refused.headers.get("Retry-After").value_or("");
    ASSERT_FALSE(retryAfter.empty());
    ASSERT_EQ(retryAfter.find_first_not_of("0123456789"), std::string::npos) << retryAfter;
    EXPECT_GE(std::stoi(retryAfter), 1);
    EXPECT_LE(std::stoi(retryAfter), 60);
    EXPECT_FALSE(refused.headers.get("WWW-Authenticate")) << "no credentials are taken";

    // Another address of this machine is unaffected.
    test::CurlResponse other = server.get(kPassword, c.scheme, "127.0.0.2");
    EXPECT_EQ(other.code, CURLE_OK) << curl_easy_strerror(other.code);
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, "guarded");
    EXPECT_EQ(server.get(kGuess, c.scheme, "127.0.0.2").status, 401);

    // One line for the episode, naming the address and nothing secret.
    std::string log = server.binary->log();
    EXPECT_EQ(linesWith(log, "127.0.0.1", "failed credential checks"), 1) << log;
    EXPECT_EQ(linesWith(log, "127.0.0.2", "failed credential checks"), 0) << log;
    EXPECT_EQ(log.find(kGuess), std::string::npos) << log;
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
  }
}

TEST(CredentialGuessing, WhatClientsDoInTheNormalCourseIsNoFailure) {
  Server server(false, {{"QUORVALIS_NONCE_LIFETIME_SECONDS", "1"}});
  uint16_t port = server.binary->port();
  auto getWith = [&](const std::string& authorization) {
    test::RawClient raw(port);
    raw.send("GET /f.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
             (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") + "\r\n");
    return raw.readResponse();
  };
  std::optional<test::RawResponse> challenge = getWith("");
  ASSERT_TRUE(challenge);
  std::optional<std::string> nonce = test::challengeNonce(challenge->headers);
  ASSERT_TRUE(nonce);
  // Twelve of each: the first request of a client, without credentials; the
  // right password under a nonce of an earlier run of the server.
  const std::string otherRun = "0123ABCD-0000-1111-2222-333344445555";
  for (int i = 0; i < 12; ++i) {
    std::optional<test::RawResponse> bare = getWith("");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 401);
    std::optional<test::RawResponse> foreign =
        getWith(test::digestAuthorization("user", kPassword, "GET", "/f.txt", otherRun, i + 1));
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 401);
  }
  // The right password under a nonce that has expired: stale, not wrong.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (int i = 0; i < 12; ++i) {
    std::optional<test::RawResponse> stale =
        getWith(test::digestAuthorization("user", kPassword, "GET", "/f.txt", *nonce, i + 1));
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 401);
    EXPECT_NE(stale->headers.get("WWW-Authenticate").value_or("").find("stale=TRUE"),
              std::string::npos);
  }
  test::CurlResponse served = server.get(kPassword, CURLAUTH_DIGEST);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "guarded");
  EXPECT_EQ(server.binary->log().find("failed credential checks"), std::string::npos);
}

}  // namespace
}  // namespace qv
