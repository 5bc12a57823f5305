// The zip of a folder holding a 4.2 GiB sparse file and 10,000 small files
// streams from the real server with its resident memory below 64 MiB, and
// Python's zipfile reads every member back with its size and CRC (ZIP64 for
// the large member and for the offsets past 4 GiB).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "TestSupport.h"

namespace qv::test {
namespace {

constexpr off_t kLargeSize = off_t{4300} << 20;  // 4.2 GiB
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr long kZipResidentLimitKb = 64 * 1024;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads every member in pieces (zipfile checks the CRC at each member's end)
// and prints "members files bytes" when all sizes match the directory.
constexpr const char* kCheckScript = R"(
import sys, zipfile
members = files = total = 0
with zipfile.ZipFile(sys.argv[1]) as z:
    for info in z.infolist():
        members += 1
        if info.is_dir():
            continue
        size = 0
        with z.open(info) as f:
            while True:
                piece = f.read(1 << 20)
                if not piece:
                    break
                size += len(piece)
        if size != info.file_size:
            sys.exit('%s: %d bytes, directory says %d' % (info.filename, size, info.file_size))
        files += 1
        total += size
print(members, files, total)
)";

TEST(ZipDownloadMemory, ALargeTreeStreamsInBoundedMemoryAndReadsBackWhole) {
  TempDir dir;
  auto started = std::chrono::steady_clock::now();
  dir.mkdir("share/tree");
  int fd = ::open(dir.file("share/tree/large.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kLargeSize), 0);
  ::close(fd);
  uint64_t smallBytes = 0;
  for (int folder = 0; folder < kFolders; ++folder) {
    std::string name = "share/tree/d" + std::to_string(folder);
    dir.mkdir(name);
    for (int file = 0; file < kFilesPerFolder; ++file) {
      std::string content = "file " + std::to_string(folder * kFilesPerFolder + file) + "\n";
      dir.write(name + "/f" + std::to_string(file) + ".txt", content);
      smallBytes += content.size();
    }
  }
  std::printf("fixture made in %.1f s\n", secondsSince(started));

  started = std::chrono::steady_clock::now();
  BinaryServer server(dir.file("share"));
  std::printf("server started in %.1f s\n", secondsSince(started));
  std::string archive = dir.file("tree.zip");
  started = std::chrono::steady_clock::now();
  CurlClient curl;
  CurlResponse response = curl.download(server.url("/tree/?download=zip"), archive);
  double streamed = secondsSince(started);
  ASSERT_EQ(response.code, CURLE_OK) << curl_easy_strerror(response.code);
  ASSERT_EQ(response.status, 200);
  long peakKb = server.peakResidentKb();
  curl_off_t firstByteUs = 0;
  curl_easy_getinfo(curl.handle(), CURLINFO_STARTTRANSFER_TIME_T, &firstByteUs);
  std::printf(
      "archive of %lld bytes streamed in %.1f s (first byte after %.3f s); server peak resident "
      "%ld KiB\n",
      static_cast<long long>(std::filesystem::file_size(archive)), streamed, firstByteUs / 1e6,
      peakKb);
  if (kMeasuresMemory) {
    EXPECT_LT(peakKb, kZipResidentLimitKb);
  }

  started = std::chrono::steady_clock::now();
  dir.write("check.py", kCheckScript);
  std::string command = "python3 " + dir.file("check.py") + " " + archive + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) output.append(buffer, n);
  int status = ::pclose(p);
  std::printf("zipfile read every member in %.1f s\n", secondsSince(started));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  const int files = kFolders * kFilesPerFolder + 1;
  EXPECT_EQ(output, std::to_string(files + kFolders) + " " + std::to_string(files) + " " +
                        std::to_string(static_cast<uint64_t>(kLargeSize) + smallBytes) + "\n");
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(server.stop(), 0);
  std::filesystem::remove(archive);
  std::printf("server stopped and archive removed in %.1f s\n", secondsSince(started));
}

}  // namespace
}  // namespace qv::test
