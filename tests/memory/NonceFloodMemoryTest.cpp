// A flood of unauthenticated requests (each answered with a fresh challenge)
// must leave the server's resident memory nearly where it was, and an
// authenticated client keeps being served meanwhile. Its latency is printed,
// not judged.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kRequests = 1'000'000;
constexpr int kFloodConnections = 4;
constexpr int kBatch = 64;  // requests per write
// Whole batches on every connection, at least kRequests in all.
constexpr uint64_t kRequestsPerConnection =
    (kRequests + kFloodConnections * kBatch - 1) / (kFloodConnections * kBatch) * kBatch;
constexpr long kResidentGrowthLimitKb = 8 * 1024;
// A bound on the whole flood, far above what it takes, so a hung server
// fails the test instead of stalling the suite.
constexpr auto kFloodLimit = std::chrono::seconds(420);

// Requests no credentials can pass: none at all, a nonce never issued, and a
// well-formed answer under a nonce of another server run.
std::string floodBatch(int connection) {
  const std::string forged =
      digestAuthorization("user", "secret", "GET", "/f", "0123ABCD-0000-1111-2222-333344445555",
                          static_cast<unsigned>(connection + 1));
  std::string batch;
  for (int i = 0; i < kBatch; ++i) {
    batch += "GET /f HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (i % 3 == 1) batch += "Authorization: " + forged + "\r\n";
    if (i % 3 == 2) batch += "Authorization: Digest username=\"user\", nonce=\"x\"\r\n";
    batch += "\r\n";
  }
  return batch;
}

// Sends `requests` pipelined requests on one connection while a second thread
// counts the replies (every one ends its head with an empty line and has no
// body). Returns the number of replies seen.
uint64_t flood(uint16_t port, int connection, uint64_t requests, Clock::time_point deadline) {
  int fd = connectToLoopback(port);
  if (fd < 0) return 0;
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::string batch = floodBatch(connection);
    for (uint64_t sent = 0; sent < requests && !stop && Clock::now() < deadline; sent += kBatch) {
      size_t off = 0;
      while (off < batch.size()) {
        ssize_t n = ::send(fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    }
  });
  uint64_t replies = 0;
  std::string tail;
  char buffer[1 << 16];
  while (replies < requests && Clock::now() < deadline) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    std::string chunk = tail + std::string(buffer, static_cast<size_t>(n));
    for (size_t at = chunk.find("\r\n\r\n"); at != std::string::npos;
         at = chunk.find("\r\n\r\n", at + 4)) {
      ++replies;
    }
    tail = chunk.substr(chunk.size() >= 3 ? chunk.size() - 3 : 0);
  }
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  return replies;
}

TEST(NonceFlood, MillionUnauthenticatedRequestsKeepMemoryAndServeOthers) {
  TempDir dir;
  dir.write("root/f", "flood target");
  dir.write("root/small.txt", "small file for the authenticated client");
  BinaryServer server(dir.path() + "/root");
  CurlClient warmUp;
  ASSERT_EQ(warmUp.request("GET", server.url("/small.txt")).status, 200);
  // Warm the server's paths once before the baseline is taken.
  EXPECT_EQ(flood(server.port(), 0, 2 * kBatch, Clock::now() + std::chrono::seconds(30)),
            2u * kBatch);
  long baselineKb = server.residentKb();

  std::atomic<bool> flooding{true};
  std::atomic<long> peakKb{baselineKb};
  std::thread sampler([&] {
    while (flooding) {
      long kb = server.residentKb();
      if (kb > peakKb) peakKb = kb;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  std::vector<double> latenciesMs;
  long authenticatedFailures = 0;
  std::thread authenticated([&] {
    CurlClient client;
    while (flooding) {
      auto start = Clock::now();
      long status = client.request("GET", server.url("/small.txt")).status;
      latenciesMs.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (status != 200) ++authenticatedFailures;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  auto start = Clock::now();
  auto deadline = start + kFloodLimit;
  std::vector<uint64_t> replies(kFloodConnections);
  std::vector<std::thread> floods;
  for (int c = 0; c < kFloodConnections; ++c) {
    floods.emplace_back(
        [&, c] { replies[c] = flood(server.port(), c, kRequestsPerConnection, deadline); });
  }
  for (auto& f : floods) f.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  flooding = false;
  authenticated.join();
  sampler.join();
  long endKb = server.residentKb();
  peakKb = std::max(peakKb.load(), endKb);

  uint64_t total = 0;
  for (uint64_t r : replies) total += r;
  std::sort(latenciesMs.begin(), latenciesMs.end());
  auto percentile = [&](double p) {
    return latenciesMs.empty() ? 0.0
                               : latenciesMs[static_cast<size_t>(p * (latenciesMs.size() - 1))];
  };
  std::printf(
      "flood: %llu replies in %.1f s (%.0f/s); server RSS %ld KiB before, %ld KiB peak, "
      "%ld KiB after\n",
      static_cast<unsigned long long>(total), seconds, total / seconds, baselineKb, peakKb.load(),
      endKb);
  std::printf(
      "authenticated GET during the flood: %zu requests, latency ms median %.2f, "
      "p99 %.2f, max %.2f\n",
      latenciesMs.size(), percentile(0.5), percentile(0.99), percentile(1.0));

  EXPECT_EQ(total, kRequestsPerConnection * kFloodConnections)
      << "every unauthenticated request answered";
  EXPECT_FALSE(latenciesMs.empty());
  EXPECT_EQ(authenticatedFailures, 0) << "the authenticated client was served throughout";
  if (kMeasuresMemory) {
    EXPECT_LE(peakKb - baselineKb, kResidentGrowthLimitKb) << "resident growth in KiB";
  }
}

}  // namespace
}  // namespace qv::test
