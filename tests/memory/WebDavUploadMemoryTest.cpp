// Uploads of 2 GiB to the real server, with an announced length (curl -T
// file) and chunked (curl -T - reading a pipe): they must arrive
// byte-identical while the server's resident memory stays below 64 MiB. An
// upload cut off midway must leave the previous file and no temporary file
// (bodies arrive beside their destination, never in the system's folder).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

extern char** environ;

namespace qv::test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kUploadSize = uint64_t{2} << 30;  // 2 GiB
constexpr long kUploadResidentLimitKb = 64 * 1024;
constexpr size_t kBlock = 1 << 20;

// Deterministic bytes that differ from block to block.
void fillBlock(std::vector<char>& block, uint64_t index) {
  uint64_t state = 0x9E3779B97F4A7C15ull ^ (index * 0xBF58476D1CE4E5B9ull);
  for (size_t i = 0; i + 8 <= block.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(&block[i], &state, 8);
  }
}

bool writeAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void writeSourceFile(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::vector<char> block(kBlock);
  for (uint64_t index = 0; index * kBlock < size; ++index) {
    fillBlock(block, index);
    ASSERT_TRUE(writeAll(fd, block.data(), std::min<uint64_t>(kBlock, size - index * kBlock)));
  }
  ::close(fd);
}

bool sameContent(const std::string& a, const std::string& b) {
  if (!fs::exists(a) || !fs::exists(b) || fs::file_size(a) != fs::file_size(b)) return false;
  int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> ba(kBlock), bb(kBlock);
  bool same = fa >= 0 && fb >= 0;
  while (same) {
    ssize_t na = ::read(fa, ba.data(), kBlock);
    ssize_t nb = ::read(fb, bb.data(), kBlock);
    if (na != nb || na < 0) same = false;
    if (na <= 0) break;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) same = false;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

// Starts curl uploading to `url`, from `source` or, for "-", from a pipe whose
// write end is returned in `feed`.
pid_t startCurlUpload(const std::string& source, const std::string& url, int* feed,
                      const std::string& output) {
  std::vector<std::string> args = {"curl", "-sS", "--digest", "-u", "user:secret",  "-T",
                                   source, "-o",  output,     "-w", "%{http_code}", url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipeFds[2] = {-1, -1};
  if (feed) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
  }
  std::string statusFile = output + ".status";
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, statusFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (feed) {
    ::close(pipeFds[0]);
    *feed = pipeFds[1];
  }
  return rc == 0 ? pid : -1;
}

// The HTTP status curl wrote once it finished, or "" when it failed.
std::string finishCurl(pid_t pid, const std::string& output) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  std::string code;
  int fd = ::open((output + ".status").c_str(), O_RDONLY | O_CLOEXEC);
  char buffer[16];
  ssize_t n = fd >= 0 ? ::read(fd, buffer, sizeof buffer) : -1;
  if (n > 0) code.assign(buffer, static_cast<size_t>(n));
  if (fd >= 0) ::close(fd);
  return code;
}

// The request-body files below `folder`: the server's own folders there,
// their lock files and journals are bookkeeping, not bodies.
size_t entryCount(const std::string& folder) {
  size_t count = 0;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!it->is_directory() && name != ".lock" && name != "journal") ++count;
  }
  return count;
}

// Upload bodies still arriving: ".qv-" files beside their destination.
size_t uploadTemporaryCount(const std::string& folder) {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(".qv-")) ++count;
  return count;
}

class WebDavUploadMemory : public ::testing::Test {
 protected:
  WebDavUploadMemory()
      : server(root.path() + "/served", "user", "secret", {}, {{"TMPDIR", serverTemporary()}}) {}
  std::string serverTemporary() {
    fs::create_directories(root.path() + "/served");
    fs::create_directories(root.path() + "/server-tmp");
    return root.path() + "/server-tmp";
  }

  TempDir root;
  BinaryServer server;
};

TEST_F(WebDavUploadMemory, TwoGibibyteUploadsArriveWholeInBoundedMemory) {
  std::string source = root.file("source.bin");
  writeSourceFile(source, kUploadSize);
  std::string output = root.file("curl-output");

  // With an announced length.
  pid_t curl = startCurlUpload(source, server.url("/length.bin"), nullptr, output);
  ASSERT_GT(curl, 0);
  EXPECT_EQ(finishCurl(curl, output), "201");
  EXPECT_TRUE(sameContent(source, root.file("served/length.bin")));
  fs::remove(root.file("served/length.bin"));

  // Chunked, from a pipe.
  int feed = -1;
  curl = startCurlUpload("-", server.url("/chunked.bin"), &feed, output);
  ASSERT_GT(curl, 0);
  {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    std::vector<char> block(kBlock);
    ssize_t n;
    while ((n = ::read(in, block.data(), kBlock)) > 0) {
      ASSERT_TRUE(writeAll(feed, block.data(), static_cast<size_t>(n)));
    }
    ::close(in);
    ::close(feed);
  }
  EXPECT_EQ(finishCurl(curl, output), "201");
  EXPECT_TRUE(sameContent(source, root.file("served/chunked.bin")));
  EXPECT_EQ(entryCount(root.file("server-tmp")), 0u) << "temporary body files left behind";
  EXPECT_EQ(uploadTemporaryCount(root.file("served")), 0u) << "temporary body files left behind";

  long peak = server.peakResidentKb();
  RecordProperty("server_peak_resident_kb", std::to_string(peak));
  if (kMeasuresMemory) {
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kUploadResidentLimitKb) << "the server held an upload in memory";
  }
}

TEST_F(WebDavUploadMemory, AnUploadCutOffMidwayChangesNothing) {
  std::string previous = root.file("previous.bin");
  writeSourceFile(previous, 3 * kBlock + 5);
  std::string output = root.file("curl-output");
  pid_t curl = startCurlUpload(previous, server.url("/target.bin"), nullptr, output);
  ASSERT_GT(curl, 0);
  ASSERT_EQ(finishCurl(curl, output), "201");

  for (bool chunkedUpload : {true, false}) {
    SCOPED_TRACE(chunkedUpload ? "chunked" : "announced length");
    int feed = -1;
    std::string partial = root.file("partial.bin");
    if (!chunkedUpload) writeSourceFile(partial, uint64_t{1} << 30);
    curl = startCurlUpload(chunkedUpload ? "-" : partial, server.url("/target.bin"),
                           chunkedUpload ? &feed : nullptr, output);
    ASSERT_GT(curl, 0);
    std::vector<char> block(kBlock);
    // Feed (or let curl send) until the body is arriving in a temporary file
    // beside its destination.
    for (int i = 0; i < 3000 && uploadTemporaryCount(root.file("served")) == 0; ++i) {
      if (chunkedUpload) {
        fillBlock(block, static_cast<uint64_t>(i));
        writeAll(feed, block.data(), block.size());
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    EXPECT_EQ(uploadTemporaryCount(root.file("served")), 1u);
    EXPECT_EQ(entryCount(root.file("server-tmp")), 0u);
    ::kill(curl, SIGKILL);  // the client vanishes mid-upload
    int status;
    ::waitpid(curl, &status, 0);
    if (feed >= 0) ::close(feed);

    for (int i = 0; i < 1000 && uploadTemporaryCount(root.file("served")) > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(uploadTemporaryCount(root.file("served")), 0u) << "temporary body file left behind";
    EXPECT_TRUE(sameContent(previous, root.file("served/target.bin")));
    EXPECT_EQ(entryCount(root.file("served")), 1u) << "nothing but the previous file";
    fs::remove(partial);
  }
}

}  // namespace
}  // namespace qv::test
