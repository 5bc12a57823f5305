// A 4 GiB download streams with bounded memory through both file responses,
// 1 GiB over TLS as well, and a client that leaves mid-download leaves no
// descriptor behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "TestSupport.h"
#include "http/HTTPConnection.h"
#include "platform/TlsIdentity.h"
#include "responses/HTTPAsyncFileResponse.h"
#include "responses/HTTPFileResponse.h"

namespace qv {
namespace {

// Downloads sparse files from an in-process server with libcurl and checks each byte as it
// arrives, without storing the body. expectedByte is the rule both sides share: the suite setup
// writes the files by it and the curl callback compares against it. Each test starts its own
// server on the shared directory, and fetch returns a Verifier whose offset and mismatches tell
// how far the transfer got and whether it was right. Client and server share one process, so
// memory peaks and descriptor counts cover both.
constexpr uint64_t kFileSize = 4ull << 30;
constexpr uint64_t kTlsFileSize = 1ull << 30;
constexpr uint64_t kMarkerEvery = 256ull << 20;
constexpr size_t kMarkerSize = 4096;

// Marker bytes depend on the block index as well as the position, so data from the wrong block
// shows up: offset 2 gives 0 + 14 + 1 = 15, the same place one block later gives 31 + 14 + 1 = 46.
// Everything outside a marker is zero, which is what a file hole reads as.
uint8_t expectedByte(uint64_t offset) {
  uint64_t inBlock = offset % kMarkerEvery;
  if (inBlock >= kMarkerSize) return 0;
  return static_cast<uint8_t>((offset / kMarkerEvery) * 31 + inBlock * 7 + 1);
}

// "?async" picks the asynchronous file response, otherwise the blocking one.
class PickingConnection : public HTTPConnection {
 public:
  using HTTPConnection::HTTPConnection;
  HTTPResponsePtr httpResponseForMethodURI(const std::string& method,
                                           const std::optional<std::string>& uri) override {
    auto path = filePathForURIAllowDirectory(uri, false);
    if (!path) return nullptr;
    if (uri->find("?async") != std::string::npos)
      return HTTPAsyncFileResponse::create(*path, weak_from_this());
    return HTTPFileResponse::create(*path, weak_from_this());
  }
};

// `field` must include the colon: for "VmHWM:" the substr skips the name and one separator, and
// stol stops at the unit. Gives -1 when no line matches.
long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
  return -1;
}

struct Verifier {
  uint64_t offset = 0;
  uint64_t mismatches = 0;
  uint64_t stopAfter = UINT64_MAX;
};

// Curl write callback. It relies on chunks arriving in order, since v->offset is the only record
// of position. A chunk of 16384 bytes at offset 0 is compared byte by byte up to 4096, then as one
// run of 12288 zeros. A differing run counts as one mismatch, however many bytes differ.
size_t verify(char* data, size_t size, size_t count, void* userdata) {
  auto* v = static_cast<Verifier*>(userdata);
  size_t n = size * count;
  static const std::vector<uint8_t> zeros(1 << 20, 0);
  size_t i = 0;
  while (i < n) {
    uint64_t inBlock = (v->offset + i) % kMarkerEvery;
    if (inBlock >= kMarkerSize) {
      size_t run = std::min<uint64_t>(n - i, kMarkerEvery - inBlock);
      // The run may not exceed the 1 MiB of zeros, or memcmp would read past them.
      run = std::min(run, zeros.size());
      if (std::memcmp(data + i, zeros.data(), run) != 0) ++v->mismatches;
      i += run;
    } else {
      if (static_cast<uint8_t>(data[i]) != expectedByte(v->offset + i)) ++v->mismatches;
      ++i;
    }
  }
  v->offset += n;
  // Returning fewer bytes than were given makes curl abort the transfer. The default UINT64_MAX
  // can't be exceeded, so such a download runs to its end.
  return v->offset > v->stopAfter ? 0 : n;
}

class LargeDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    makeMarkedFile(dir_->file("big.bin"), kFileSize);
    makeMarkedFile(dir_->file("tls.bin"), kTlsFileSize);
  }
  // A sparse file of `size` bytes with a marker block every kMarkerEvery bytes.
  static void makeMarkedFile(const std::string& path, uint64_t size) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    // Extending by ftruncate leaves holes, so the 4 GiB file gets only 16 markers of 4 KiB
    // written, 64 KiB in all.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    std::vector<uint8_t> marker(kMarkerSize);
    for (uint64_t at = 0; at < size; at += kMarkerEvery) {
      for (size_t i = 0; i < kMarkerSize; ++i) marker[i] = expectedByte(at + i);
      ASSERT_EQ(::pwrite(fd, marker.data(), marker.size(), static_cast<off_t>(at)),
                static_cast<ssize_t>(marker.size()));
    }
    ::close(fd);
  }
  static void TearDownTestSuite() { delete dir_; }

  Verifier fetch(test::TestServer& server, const std::string& path, uint64_t stopAfter = UINT64_MAX,
                 const std::string& caFile = "") {
    test::CurlClient curl;
    Verifier v;
    v.stopAfter = stopAfter;
    CURL* h = curl.handle();
    if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(h, CURLOPT_URL, server.url(path).c_str());
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
    curl_easy_setopt(h, CURLOPT_USERNAME, "user");
    curl_easy_setopt(h, CURLOPT_PASSWORD, "secret");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, verify);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &v);
    // A transfer that ends early is seen by callers as an offset short of the file size.
    curl_easy_perform(h);
    return v;
  }

  static test::TempDir* dir_;
};
test::TempDir* LargeDownload::dir_ = nullptr;

TEST_F(LargeDownload, FourGigabytesByteIdenticalWithBoundedMemory) {
  test::TestServer server(connectionClassOf<PickingConnection>(), dir_->path());
  for (const char* path : {"/big.bin", "/big.bin?async"}) {
    SCOPED_TRACE(path);
    // The temporary stream is flushed and closed within this statement, so the reset lands before
    // the fetch and each path gets its own peak.
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident size
    Verifier v = fetch(server, path);
    EXPECT_EQ(v.offset, kFileSize);
    EXPECT_EQ(v.mismatches, 0u);
    long peak = statusKb("VmHWM:");
    EXPECT_LT(peak, 64 * 1024) << "peak resident KiB of client and server together";
    std::printf("%s: peak resident %ld KiB\n", path, peak);
  }
}

TEST_F(LargeDownload, OneGibibyteOverTlsByteIdenticalWithBoundedMemory) {
  test::TempDir certs;
  auto pair = test::makeSelfSignedPair(certs);
  test::TestServer server(connectionClassOf<PickingConnection>(), dir_->path());
  server.serveTLS(TlsIdentity::load(pair.certificateFile, pair.keyFile, nullptr));
  for (const char* path : {"/tls.bin", "/tls.bin?async"}) {
    SCOPED_TRACE(path);
    std::ofstream("/proc/self/clear_refs") << "5";
    auto started = std::chrono::steady_clock::now();
    Verifier v = fetch(server, path, UINT64_MAX, pair.certificateFile);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(v.offset, kTlsFileSize);
    EXPECT_EQ(v.mismatches, 0u);
    long peak = statusKb("VmHWM:");
    EXPECT_LT(peak, 64 * 1024) << "peak resident KiB of client and server together";
    std::printf("%s over TLS: peak resident %ld KiB, %.0f MB/s\n", path, peak,
                kTlsFileSize / 1e6 / seconds);
  }
}

TEST_F(LargeDownload, ClientLeavingMidDownloadLeavesNoDescriptor) {
  test::TestServer server(connectionClassOf<PickingConnection>(), dir_->path());
  // Taken once the server is up, so its own descriptors are part of the baseline.
  int before = test::openDescriptorCount();
  for (const char* path : {"/big.bin", "/big.bin?async"}) {
    SCOPED_TRACE(path);
    Verifier v = fetch(server, path, 64ull << 20);
    EXPECT_LT(v.offset, kFileSize);
    EXPECT_TRUE(server.waitForConnections(0));
    // Allows up to 2 seconds (200 × 10 ms) for the file descriptors to be closed.
    for (int i = 0; i < 200 && HTTPFileResponse::openDescriptorCount() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(HTTPFileResponse::openDescriptorCount(), 0);
  }
  EXPECT_EQ(test::openDescriptorCount(), before);
}

}  // namespace
}  // namespace qv
