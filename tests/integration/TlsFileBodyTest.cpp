// Large files over TLS, where the socket cannot send a file by itself: the
// bytes are read on the worker pool, ahead of the sending, and arrive whole
// and in order for every range shape; a client that leaves stops the reading
// and leaves no descriptor open; other clients' long jobs on every thread of
// the pool do not hold the download up.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "TestSupport.h"
#include "platform/TlsIdentity.h"
#include "platform/WorkerPool.h"
#include "responses/FileResponses.h"
#include "responses/HTTPAsyncFileResponse.h"
#include "webdav/DAVConnection.h"

namespace qv::test {
namespace {

// Served by the asynchronous file response; many read pieces long, and
// longer than what the socket buffers on both sides can hold.
constexpr size_t kSize = kMaxSynchronousFileSize + 32 * 1024 * 1024 + 12'345;

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(generator());
  return bytes;
}

struct StopAfter {
  size_t received = 0;
  size_t limit = 0;
};

size_t receiveUntilLimit(char*, size_t size, size_t count, void* out) {
  auto* stop = static_cast<StopAfter*>(out);
  stop->received += size * count;
  return stop->received >= stop->limit ? 0 : size * count;  // 0 makes curl hang up
}

class TlsFileBody : public ::testing::Test {
 protected:
  TlsFileBody()
      : pair_(makeSelfSignedPair(certs_)),
        server_(connectionClassOf<DAVConnection>(), root_.path()),
        content_(randomBytes(kSize, 7)) {
    std::string error;
    auto identity = TlsIdentity::load(pair_.certificateFile, pair_.keyFile, &error);
    EXPECT_TRUE(identity) << error;
    server_.serveTLS(identity);
    root_.write("large.bin", content_);
  }

  CurlResponse get(const std::string& range = {}) {
    CurlClient curl;
    curl.trustCertificate(pair_.certificateFile);
    std::vector<std::string> fields;
    if (!range.empty()) fields.push_back("Range: " + range);
    return curl.request("GET", server_.url("/large.bin"), fields);
  }

  TempDir certs_;
  TempDir root_;
  CertificatePair pair_;
  TestServer server_;
  std::string content_;
};

TEST_F(TlsFileBody, WholeFileAndRangesAreByteIdenticalAndReadOnTheWorkerPool) {
  const long onPoolBefore = HTTPAsyncFileResponse::readsOnWorkerPool();
  const long offPoolBefore = HTTPAsyncFileResponse::readsOffWorkerPool();
  struct Case {
    std::string range;  // empty: the whole file
    uint64_t from;
    uint64_t length;
  };
  const std::vector<Case> cases = {
      {"", 0, kSize},
      {"bytes=100-200", 100, 101},                      // read as asked, no read-ahead
      {"bytes=3145721-9437195", 3145721, 6291475},      // starts and ends inside pieces
      {"bytes=-1500000", kSize - 1500000, 1500000},     // the file's end
      {"bytes=20000000-", 20000000, kSize - 20000000},  // from inside to the end
      {"bytes=1048575-1048576", 1048575, 2},            // across one piece boundary
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    CurlResponse response = get(c.range);
    EXPECT_EQ(response.code, CURLE_OK) << curl_easy_strerror(response.code);
    EXPECT_EQ(response.status, c.range.empty() ? 200 : 206);
    EXPECT_EQ(response.headers.get("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(response.body.size(), c.length);
    EXPECT_TRUE(response.body == content_.substr(c.from, c.length)) << "bytes differ";
  }

  // Several ranges: each seek drops what was read ahead for the one before.
  CurlResponse parts = get("bytes=0-99,5000000-6500000,30000000-30000100,4000000-4000009");
  EXPECT_EQ(parts.status, 206);
  for (auto [from, length] : std::vector<std::pair<size_t, size_t>>{
           {0, 100}, {5000000, 1500001}, {30000000, 101}, {4000000, 10}}) {
    SCOPED_TRACE(from);
    EXPECT_NE(parts.body.find("Content-Range: bytes " + std::to_string(from) + "-" +
                              std::to_string(from + length - 1) + "/" + std::to_string(kSize) +
                              "\r\n\r\n" + content_.substr(from, length) + "\r\n--"),
              std::string::npos);
  }

  // Every read was made on a worker thread, none on a loop thread: at least
  // one per piece of the whole file.
  EXPECT_GE(HTTPAsyncFileResponse::readsOnWorkerPool() - onPoolBefore,
            static_cast<long>(kSize / HTTPAsyncFileResponse::kReadPieceSize));
  EXPECT_EQ(HTTPAsyncFileResponse::readsOffWorkerPool(), offPoolBefore);
}

TEST_F(TlsFileBody, AClientThatLeavesStopsTheReadsAndLeavesNoDescriptor) {
  ASSERT_TRUE(
      eventually([&] { return server_.waitForConnections(0, std::chrono::milliseconds(0)); }));
  const int descriptorsBefore = openDescriptorCount();
  const long readsBefore = HTTPAsyncFileResponse::readsOnWorkerPool();

  CURL* curl = curl_easy_init();
  StopAfter stop{0, 2 * 1024 * 1024};
  std::string url = server_.url("/large.bin");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, pair_.certificateFile.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
  curl_easy_setopt(curl, CURLOPT_USERNAME, "user");
  curl_easy_setopt(curl, CURLOPT_PASSWORD, "secret");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receiveUntilLimit);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &stop);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  EXPECT_EQ(curl_easy_perform(curl), CURLE_WRITE_ERROR);
  curl_easy_cleanup(curl);
  EXPECT_GE(stop.received, stop.limit);

  EXPECT_TRUE(eventually([&] {
    return server_.waitForConnections(0, std::chrono::milliseconds(0)) &&
           HTTPAsyncFileResponse::openDescriptorCount() == 0 &&
           openDescriptorCount() == descriptorsBefore;
  })) << openDescriptorCount()
      << " descriptors, " << descriptorsBefore << " before";
  // The reads stopped with the connection: far fewer than the whole file
  // takes, and none after it closed.
  const long readsAtClose = HTTPAsyncFileResponse::readsOnWorkerPool();
  EXPECT_LT(readsAtClose - readsBefore,
            static_cast<long>(kSize / HTTPAsyncFileResponse::kReadPieceSize) / 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(HTTPAsyncFileResponse::readsOnWorkerPool(), readsAtClose);
}

TEST_F(TlsFileBody, ADownloadGoesOnWhileLongJobsHoldEveryWorkerThread) {
  // Other clients' long work (a COPY of a large tree, say) on every thread
  // of the pool's bound, until the download is over.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch holding(WorkerPool::kMaxThreads);
  for (size_t i = 0; i < WorkerPool::kMaxThreads; ++i) {
    WorkerJob job;
    job.client = "10.0.0." + std::to_string(i + 1);
    job.run = [&holding, released] {
      holding.count_down();
      released.wait();
    };
    WorkerPool::shared().post(std::move(job));
  }
  holding.wait();

  CurlResponse response = get();
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.body == content_) << "bytes differ, " << response.body.size();
  release.set_value();
}

}  // namespace
}  // namespace qv::test
