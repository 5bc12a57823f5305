// Connections to the TLS port: those that never send a byte must not make
// the real server set up TLS for them (its sessions and buffers cost tens of
// KiB each), and what connections cost must go back when they close, wave
// after wave, whether they stayed silent or spoke TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace qv::test {
namespace {

constexpr int kTlsConnections = 3000;
constexpr int kSpeakingConnections = 1000;
constexpr int kWaves = 2;
constexpr long kOpenGrowthLimitKb = 30 * 1024;
constexpr long kAfterCloseLimitKb = 20 * 1024;

// Room for every client socket of this process, as far as the hard limit allows.
bool raiseOwnDescriptorLimit(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= needed) return true;
  limit.rlim_cur = std::min(limit.rlim_max, std::max(needed, limit.rlim_cur));
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= needed;
}

// Waits (bounded) until the server holds about `count` descriptors.
bool waitForDescriptors(const BinaryServer& server, int count, bool atLeast) {
  for (int i = 0; i < 1000; ++i) {
    int open = server.openDescriptors();
    if (atLeast ? open >= count : open <= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The server's descriptors once the connections of a first exchange are
// closed on its side too (bounded wait until the count stops changing).
int settledDescriptors(const BinaryServer& server) {
  int open = server.openDescriptors();
  for (int i = 0, unchanged = 0; i < 100 && unchanged < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int now = server.openDescriptors();
    unchanged = now == open ? unchanged + 1 : 0;
    open = now;
  }
  return open;
}

TEST(TlsConnectionMemory, ThreeThousandSilentConnectionsCostLittleAndGiveItBack) {
  ASSERT_TRUE(raiseOwnDescriptorLimit(kTlsConnections + 256))
      << "this test needs " << kTlsConnections << " descriptors";
  TempDir certs;
  CertificatePair pair = makeSelfSignedPair(certs);
  TempDir root;
  root.write("f.txt", "over tls");
  BinaryServer server(root.path(), "user", "secret",
                      {"-cert", pair.certificateFile, "-key", pair.keyFile});
  ASSERT_NE(server.port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/f.txt";
  auto servedOverTls = [&] {
    CurlClient client;
    client.trustCertificate(pair.certificateFile);
    CurlResponse r = client.request("GET", url);
    return r.status == 200 && r.body == "over tls";
  };
  // TLS and the pool threads are set up by a first exchange, before the baseline.
  ASSERT_TRUE(servedOverTls());
  int descriptorsBefore = settledDescriptors(server);
  long startKb = server.residentKb();

  for (int wave = 0; wave < kWaves; ++wave) {
    SCOPED_TRACE("wave " + std::to_string(wave + 1));
    std::vector<int> clients;
    clients.reserve(kTlsConnections);
    for (int i = 0; i < kTlsConnections; ++i) {
      int fd = connectToLoopback(server.port());
      ASSERT_GE(fd, 0) << "connection " << i;
      clients.push_back(fd);
    }
    // Every connection accepted and waiting for its first byte.
    EXPECT_TRUE(waitForDescriptors(server, descriptorsBefore + kTlsConnections, true))
        << server.openDescriptors() << " descriptors open, " << descriptorsBefore << " before";
    long openKb = server.residentKb();
    for (int fd : clients) ::close(fd);
    EXPECT_TRUE(waitForDescriptors(server, descriptorsBefore, false));
    long closedKb = server.residentKb();
    RecordProperty("wave" + std::to_string(wave + 1) + "_open_growth_kb",
                   std::to_string(openKb - startKb));
    RecordProperty("wave" + std::to_string(wave + 1) + "_after_close_kb",
                   std::to_string(closedKb - startKb));
    std::printf("wave %d: start %ld KiB, %d silent TLS connections %ld KiB, closed %ld KiB\n",
                wave + 1, startKb, kTlsConnections, openKb, closedKb);
    if (kMeasuresMemory) {
      EXPECT_LT(openKb - startKb, kOpenGrowthLimitKb);
      EXPECT_LT(closedKb - startKb, kAfterCloseLimitKb);
    }
  }
  EXPECT_TRUE(servedOverTls()) << "serving goes on";
}

// Waits (bounded) until the server's resident memory is at most `limitKb`
// and has stopped falling; returns the last figure. Freed memory is handed
// back a moment after a wave.
long settledResidentKb(const BinaryServer& server, long limitKb) {
  long kb = server.residentKb();
  int unchanged = 0;
  for (int i = 0; i < 200 && (kb > limitKb || unchanged < 5); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    long now = server.residentKb();
    unchanged = now == kb ? unchanged + 1 : 0;
    kb = now;
  }
  return kb;
}

TEST(TlsConnectionMemory, ConnectionsThatSpokeTlsGiveTheirMemoryBackWhenTheyClose) {
  ASSERT_TRUE(raiseOwnDescriptorLimit(kSpeakingConnections + 256));
  TempDir certs;
  CertificatePair pair = makeSelfSignedPair(certs);
  TempDir root;
  BinaryServer server(root.path(), "user", "secret",
                      {"-cert", pair.certificateFile, "-key", pair.keyFile});
  ASSERT_NE(server.port(), 0);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                            SSL_CTX_free);
  ASSERT_TRUE(context);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  struct Session {
    int fd;
    SSL* ssl;
  };
  auto handshake = [&](std::vector<Session>& sessions) {
    int fd = connectToLoopback(server.port());
    if (fd < 0) return false;
    SSL* ssl = SSL_new(context.get());
    sessions.push_back(Session{fd, ssl});
    return ssl && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1;
  };
  auto closeAll = [](std::vector<Session>& sessions) {
    for (Session& s : sessions) {
      SSL_free(s.ssl);
      ::close(s.fd);
    }
    sessions.clear();
  };
  {
    std::vector<Session> first;
    ASSERT_TRUE(handshake(first));
    closeAll(first);
  }
  int descriptorsBefore = settledDescriptors(server);
  long startKb = server.residentKb();

  for (int wave = 0; wave < kWaves; ++wave) {
    SCOPED_TRACE("wave " + std::to_string(wave + 1));
    std::vector<Session> sessions;
    sessions.reserve(kSpeakingConnections);
    bool allShookHands = true;
    for (int i = 0; i < kSpeakingConnections && allShookHands; ++i)
      allShookHands = handshake(sessions);
    long openKb = server.residentKb();
    closeAll(sessions);
    ASSERT_TRUE(allShookHands);
    EXPECT_TRUE(waitForDescriptors(server, descriptorsBefore, false));
    long closedKb = settledResidentKb(server, startKb + kAfterCloseLimitKb);
    std::printf("wave %d: start %ld KiB, %d TLS sessions %ld KiB, closed %ld KiB\n", wave + 1,
                startKb, kSpeakingConnections, openKb, closedKb);
    if (kMeasuresMemory) {
      EXPECT_LT(closedKb - startKb, kAfterCloseLimitKb);
    }
  }
}

}  // namespace
}  // namespace qv::test
