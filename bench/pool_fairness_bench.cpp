// How long another client's small PROPFIND waits while one client's big
// COPYs occupy the worker pool: 12 deep COPYs of a tree of many files from
// 127.0.0.1 on 12 connections, and meanwhile PROPFINDs of a small folder,
// one after another, from 127.0.0.2. Prints the median, 99th percentile and
// worst PROPFIND latency (each a new connection with its Digest challenge)
// and how long the COPYs took.
// Run by hand: build/release/bench/pool_fairness_bench [files-per-tree] [path-to-quorvalis]
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// One request with Digest credentials on a handle of its own; its status.
long request(const std::string& method, const std::string& url, const std::string& fromAddress,
             const std::vector<std::string>& fields) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
  curl_easy_setopt(h, CURLOPT_USERNAME, "bench");
  curl_easy_setopt(h, CURLOPT_PASSWORD, "bench-secret");
  curl_easy_setopt(h, CURLOPT_INTERFACE, fromAddress.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_slist* list = nullptr;
  for (const std::string& field : fields) list = curl_slist_append(list, field.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  long status = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 3000;
  std::string binary =
      argc > 2 ? argv[2] : (fs::path(argv[0]).parent_path().parent_path() / "quorvalis").string();
  const int kCopies = 12;

  fs::path root = fs::temp_directory_path() / ("qvpoolbench." + std::to_string(getpid()));
  fs::create_directories(root / "tree");
  fs::create_directories(root / "copies");
  fs::create_directories(root / "small");
  std::ofstream(root / "small" / "one.txt") << "1";
  for (int i = 0; i < files; ++i)
    std::ofstream(root / "tree" / ("f" + std::to_string(i))) << std::string(4096, 'x');

  auto server = bench::startServer(binary, root.string(), "bench", "bench-secret");
  if (!server) return 1;
  std::string base = "http://127.0.0.1:" + std::to_string(server->port());
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::atomic<int> copiesLeft{kCopies};
  auto copyStart = Clock::now();
  std::vector<std::thread> copiers;
  for (int i = 0; i < kCopies; ++i) {
    copiers.emplace_back([&, i] {
      request("COPY", base + "/tree/", "127.0.0.1",
              {"Depth: infinity", "Destination: " + base + "/copies/c" + std::to_string(i)});
      --copiesLeft;
    });
  }
  // Let the COPYs reach the server before the first listing.
  while (fs::is_empty(root / "copies")) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::vector<double> latencies;
  while (copiesLeft > 0) {
    auto start = Clock::now();
    long status = request("PROPFIND", base + "/small/", "127.0.0.2", {"Depth: 1"});
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (status != 207) std::fprintf(stderr, "PROPFIND answered %ld\n", status);
  }
  for (std::thread& t : copiers) t.join();
  double copySeconds = std::chrono::duration<double>(Clock::now() - copyStart).count();

  std::sort(latencies.begin(), latencies.end());
  std::printf("12 COPYs of %d files from one client: %.2f s\n", files, copySeconds);
  if (!latencies.empty()) {
    std::printf(
        "PROPFIND from another client during them: %zu requests, median %.1f ms, "
        "99th percentile %.1f ms, worst %.1f ms, %zu over 100 ms\n",
        latencies.size(), latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100],
        latencies.back(),
        static_cast<size_t>(latencies.end() -
                            std::upper_bound(latencies.begin(), latencies.end(), 100.0)));
  }
  server.reset();
  fs::remove_all(root);
  curl_global_cleanup();
  return 0;
}
