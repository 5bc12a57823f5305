// Zip downloads on a real server leave room for everybody else: readers that
// stop reading hold no worker thread (the archive is made one piece at a
// time, as the socket drains), and a small request from another client is
// answered promptly while a large archive streams at full speed. Deadlines
// are generous; the suite runs alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "WebDavTestSupport.h"
#include "webdav/DAVConnection.h"

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPromptly = std::chrono::seconds(3);
// Made in an instant and read at disk speed: holes read as zeroes.
constexpr off_t kSparseSize = off_t{512} << 20;
// More stalled readers than the worker pool has threads.
constexpr int kStalledReaders = 12;

class ZipDownloadSerial : public ::testing::Test {
 protected:
  ZipDownloadSerial() : server(connectionClassOf<DAVConnection>(), root.path()) {
    root.mkdir("big");
    int fd = ::open(root.file("big/sparse.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_EQ(::ftruncate(fd, kSparseSize), 0);
    ::close(fd);
    root.mkdir("small");
    for (int i = 0; i < 50; ++i) root.write("small/f" + std::to_string(i), "small file");
    root.write("hello.txt", "hello");
  }

  // A listing that runs on the worker pool, from its own client address.
  Clock::duration timedListing() {
    AuthenticatedRawClient other(server.port(), "127.0.0.200");
    EXPECT_TRUE(other.ready());
    auto started = Clock::now();
    other.raw().send(other.head("PROPFIND", "/small/", {"Depth: 1"}));
    auto reply = other.raw().readResponse(false, 30000);
    auto took = Clock::now() - started;
    EXPECT_TRUE(reply && reply->status == 207);
    return took;
  }

  TempDir root;
  TestServer server;
};

TEST_F(ZipDownloadSerial, ReadersThatStopReadingHoldNoWorkerThread) {
  std::vector<std::unique_ptr<AuthenticatedRawClient>> stalled;
  for (int i = 0; i < kStalledReaders; ++i) {
    // Each its own client, so that turn-taking alone would not save the day.
    auto client = std::make_unique<AuthenticatedRawClient>(server.port(),
                                                           "127.0.0." + std::to_string(10 + i));
    ASSERT_TRUE(client->ready());
    client->raw().send(client->head("GET", "/big/?download=zip"));
    stalled.push_back(std::move(client));
  }
  // Let their socket buffers fill up.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto took = timedListing();
  EXPECT_LT(took, kPromptly) << std::chrono::duration<double>(took).count() << " s";
  // Their archives had begun: each waits on its reader, not on a thread.
  for (auto& client : stalled) {
    auto head = client->raw().readResponse(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->headers.get("Content-Type").value_or(""), "application/zip");
  }
  std::printf("listing beside %d stalled zip readers: %.3f s\n", kStalledReaders,
              std::chrono::duration<double>(took).count());
}

TEST_F(ZipDownloadSerial, AnotherClientIsAnsweredPromptlyWhileALargeArchiveStreams) {
  std::atomic<bool> streaming{true};
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    CurlClient curl;
    auto response = curl.download(server.url("/big/?download=zip"), "/dev/null");
    curl_off_t size = 0;
    curl_easy_getinfo(curl.handle(), CURLINFO_SIZE_DOWNLOAD_T, &size);
    EXPECT_EQ(response.status, 200);
    received = static_cast<uint64_t>(size);
    streaming = false;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Clock::duration slowest{};
  int answered = 0;
  for (int i = 0; i < 10 && streaming; ++i) {
    slowest = std::max(slowest, timedListing());
    ++answered;
  }
  reader.join();
  EXPECT_GT(answered, 0) << "the archive streamed before any listing was asked";
  EXPECT_LT(slowest, kPromptly) << std::chrono::duration<double>(slowest).count() << " s";
  EXPECT_GT(received.load(), static_cast<uint64_t>(kSparseSize)) << "the whole archive arrived";
  std::printf("slowest of %d listings while a %lld MiB archive streamed: %.3f s\n", answered,
              static_cast<long long>(kSparseSize >> 20),
              std::chrono::duration<double>(slowest).count());
}

}  // namespace
}  // namespace qv::test
