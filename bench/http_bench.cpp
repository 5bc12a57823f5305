// Measures the server binary on loopback with Digest credentials:
//   1. requests per second for GET of a 4 KiB file over 50 keep-alive
//      connections (a libcurl multi client reusing its handles, so every
//      request carries Digest with a rising nonce count);
//   2. MB/s for one 1 GiB download;
//   3. the server's peak resident memory.
// Run by hand: build/release/bench/http_bench [seconds] [path-to-quorvalis]
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

size_t discard(char*, size_t size, size_t count, void* counter) {
  *static_cast<uint64_t*>(counter) += size * count;
  return size * count;
}

CURL* makeHandle(const std::string& url, uint64_t* bytes) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
  curl_easy_setopt(h, CURLOPT_USERNAME, "bench");
  curl_easy_setopt(h, CURLOPT_PASSWORD, "bench-secret");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, bytes);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  std::string binary =
      argc > 2 ? argv[2] : (fs::path(argv[0]).parent_path().parent_path() / "quorvalis").string();

  fs::path root = fs::temp_directory_path() / ("qvbench." + std::to_string(getpid()));
  fs::create_directories(root);
  {
    std::ofstream small(root / "small.bin", std::ios::binary);
    small << std::string(4096, 'x');
    int fd = ::open((root / "big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0 || ::ftruncate(fd, 1ll << 30) != 0) return 1;
    ::close(fd);
  }

  auto server = bench::startServer(binary, root.string(), "bench", "bench-secret");
  if (!server) return 1;
  const int port = server->port();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // 1. Small GETs over 50 keep-alive connections.
  const int kConnections = 50;
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(kConnections));
  uint64_t bytes = 0;
  std::vector<CURL*> handles;
  for (int i = 0; i < kConnections; ++i) {
    handles.push_back(makeHandle(base + "/small.bin", &bytes));
    curl_multi_add_handle(multi, handles.back());
  }
  uint64_t completed = 0, failed = 0;
  auto start = Clock::now();
  auto deadline = start + std::chrono::seconds(seconds);
  int running = 0;
  do {
    curl_multi_perform(multi, &running);
    int queued;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      long status = 0;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      (msg->data.result == CURLE_OK && status == 200) ? ++completed : ++failed;
      curl_multi_remove_handle(multi, msg->easy_handle);
      if (Clock::now() < deadline) curl_multi_add_handle(multi, msg->easy_handle);
    }
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  } while (running > 0 || Clock::now() < deadline);
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (CURL* h : handles) {
    curl_multi_remove_handle(multi, h);
    curl_easy_cleanup(h);
  }
  curl_multi_cleanup(multi);
  std::printf("small GET 4 KiB, %d connections: %.0f requests/s (%llu ok, %llu failed, %.1f s)\n",
              kConnections, completed / elapsed, static_cast<unsigned long long>(completed),
              static_cast<unsigned long long>(failed), elapsed);

  // 2. One large download, of a file already in the page cache: the first read
  // of a sparse file measures the kernel filling the cache, not the server.
  {
    std::ifstream warm(root / "big.bin", std::ios::binary);
    std::vector<char> chunk(1 << 20);
    while (warm.read(chunk.data(), chunk.size())) {
    }
  }
  uint64_t bigBytes = 0;
  CURL* big = makeHandle(base + "/big.bin", &bigBytes);
  auto bigStart = Clock::now();
  curl_easy_perform(big);
  double bigElapsed = std::chrono::duration<double>(Clock::now() - bigStart).count();
  curl_easy_cleanup(big);
  std::printf("1 GiB download: %.0f MB/s (%llu bytes in %.2f s)\n", bigBytes / bigElapsed / 1e6,
              static_cast<unsigned long long>(bigBytes), bigElapsed);

  // 3. Peak resident memory of the server.
  std::printf("server peak resident memory: %ld KiB\n", server->peakResidentKb());

  server->stop();
  fs::remove_all(root);
  return 0;
}
