// The server's temporary items: what a killed run left behind is removed at
// start-up, and items under construction are neither listed nor served.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

void makeOld(const std::string& path, std::chrono::seconds age) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - age.count();
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string serverFolder(const test::TempDir& dir) {
  return dir.path() + "/tmp/quorvalis-" + std::to_string(::geteuid());
}

class TemporaryItems : public ::testing::Test {
 protected:
  TemporaryItems() {
    dir.write("root/keep.txt", "kept");
    dir.write("root/.hidden", "a client's own hidden file");
    dir.mkdir("tmp");
  }
  std::map<std::string, std::string> environment() const {
    return {{"TMPDIR", dir.path() + "/tmp"}};
  }

  test::TempDir dir;
};

TEST_F(TemporaryItems, StartUpRemovesWhatAKilledRunLeftBehind) {
  // In the share: temporary items of a killed run, old and recent ones.
  dir.write("root/.qv-old.tmp", "half an upload");
  dir.write("root/sub/.qv-old-copy/inner.txt", "half a copy");
  dir.write("root/sub/deeper/.qv-old.tmp", "half an upload");
  dir.write("root/.qv-recent.tmp", "may belong to a running server");
  for (const char* old :
       {"root/.qv-old.tmp", "root/sub/.qv-old-copy", "root/sub/deeper/.qv-old.tmp"})
    makeOld(dir.file(old), std::chrono::minutes(2));
  // In the temporary folder: the body folder of a run that has ended.
  std::string base = serverFolder(dir);
  dir.write("tmp/quorvalis-" + std::to_string(::geteuid()) + "/run-dead/body", "a body");
  dir.write("tmp/quorvalis-" + std::to_string(::geteuid()) + "/run-dead/.lock", "");
  makeOld(base + "/run-dead/.lock", std::chrono::minutes(2));
  ::chmod(base.c_str(), 0755);

  test::BinaryServer server(dir.path() + "/root", "user", "secret", {}, environment());
  EXPECT_FALSE(dir.exists("root/.qv-old.tmp"));
  EXPECT_FALSE(dir.exists("root/sub/.qv-old-copy"));
  EXPECT_FALSE(dir.exists("root/sub/deeper/.qv-old.tmp"));
  EXPECT_TRUE(dir.exists("root/.qv-recent.tmp")) << "younger than a minute";
  EXPECT_EQ(dir.read("root/keep.txt"), "kept");
  EXPECT_EQ(dir.read("root/.hidden"), "a client's own hidden file");
  EXPECT_TRUE(dir.exists("root/sub/deeper"));
  EXPECT_FALSE(fs::exists(base + "/run-dead"));

  struct stat info;
  ASSERT_EQ(::lstat(base.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "tightened to the owner only";

  // The running server's own body folder survives a second server starting.
  std::vector<fs::path> runs;
  for (const auto& entry : fs::directory_iterator(base)) runs.push_back(entry.path());
  ASSERT_EQ(runs.size(), 1u);
  makeOld(runs[0].string() + "/.lock", std::chrono::minutes(2));
  test::BinaryServer second(dir.path() + "/root", "user", "secret", {}, environment());
  EXPECT_TRUE(fs::exists(runs[0])) << "its lock is held";
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(TemporaryItems, BodiesGoInAPrivateFolderNeverThroughASymlink) {
  // Someone else put a symbolic link where the server's folder would be.
  dir.mkdir("elsewhere");
  fs::create_directory_symlink(dir.path() + "/elsewhere", serverFolder(dir));
  // Beside it: the folder an earlier run used instead, ended, and a link
  // someone else gave a name of that form.
  std::string deadRun = serverFolder(dir) + "-dead01";
  dir.write("tmp/quorvalis-" + std::to_string(::geteuid()) + "-dead01/body", "a body");
  dir.write("tmp/quorvalis-" + std::to_string(::geteuid()) + "-dead01/.lock", "");
  makeOld(deadRun + "/.lock", std::chrono::minutes(2));
  ::chmod(deadRun.c_str(), 0700);
  dir.mkdir("elsewhere2");
  dir.write("elsewhere2/theirs", "not ours to remove");
  fs::create_directory_symlink(dir.path() + "/elsewhere2", serverFolder(dir) + "-link01");
  test::BinaryServer server(dir.path() + "/root", "user", "secret", {}, environment());
  EXPECT_FALSE(fs::exists(deadRun)) << "an ended run's folder is removed at start-up";
  EXPECT_EQ(dir.read("elsewhere2/theirs"), "not ours to remove");
  EXPECT_TRUE(fs::is_symlink(serverFolder(dir) + "-link01"));

  // An upload above the in-memory limit is kept on disk until it is complete.
  test::CurlClient curl;
  auto put = curl.request("PUT", server.url("/big.bin"), {}, std::string(3 << 20, 'x'));
  EXPECT_EQ(put.status, 201);
  EXPECT_EQ(fs::file_size(dir.file("root/big.bin")), 3u << 20);
  EXPECT_TRUE(fs::is_empty(dir.path() + "/elsewhere")) << "nothing written through the link";
  EXPECT_TRUE(fs::is_symlink(serverFolder(dir))) << "and the link left alone";

  // The running server's folder survives a second server starting.
  std::vector<fs::path> runs;
  for (const auto& entry : fs::directory_iterator(dir.path() + "/tmp")) {
    if (!entry.is_symlink() && entry.is_directory()) runs.push_back(entry.path());
  }
  ASSERT_EQ(runs.size(), 1u);
  makeOld(runs[0].string() + "/.lock", std::chrono::minutes(2));
  test::BinaryServer second(dir.path() + "/root", "user", "secret", {}, environment());
  EXPECT_TRUE(fs::exists(runs[0])) << "its lock is held";
}

TEST_F(TemporaryItems, ItemsUnderConstructionAreNeitherListedNorServed) {
  dir.write("root/.qv-building.tmp", "not yet");
  dir.write("root/sub/.qv-x/inner.txt", "not yet");
  test::BinaryServer server(dir.path() + "/root", "user", "secret", {}, environment());
  test::CurlClient curl;

  auto listing = curl.request("PROPFIND", server.url("/"), {"Depth: 1"});
  EXPECT_EQ(listing.status, 207);
  EXPECT_EQ(listing.body.find(".qv-"), std::string::npos) << listing.body;
  EXPECT_NE(listing.body.find("keep.txt"), std::string::npos);
  EXPECT_NE(listing.body.find(".hidden"), std::string::npos) << "other hidden names are listed";
  auto sub = curl.request("PROPFIND", server.url("/sub/"), {"Depth: 1"});
  EXPECT_EQ(sub.body.find(".qv-"), std::string::npos) << sub.body;

  struct Case {
    const char* method;
    const char* path;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {"GET", "/.qv-building.tmp", {}},
      {"GET", "/%2Eqv-building.tmp", {}},
      {"HEAD", "/.qv-building.tmp", {}},
      {"PROPFIND", "/.qv-building.tmp", {"Depth: 0"}},
      {"PROPFIND", "/sub/.qv-x/", {"Depth: 1"}},
      {"GET", "/sub/.qv-x/inner.txt", {}},
      {"DELETE", "/.qv-building.tmp", {}},
      {"PUT", "/.qv-new.tmp", {}},
      {"MKCOL", "/.qv-folder", {}},
      {"COPY", "/.qv-building.tmp", {"Depth: infinity", "Destination: " + server.url("/copy.tmp")}},
      {"COPY", "/keep.txt", {"Depth: infinity", "Destination: " + server.url("/.qv-copy")}},
      {"MOVE", "/keep.txt", {"Destination: " + server.url("/sub/.qv-x/moved")}},
  };
  for (const auto& c : cases) {
    auto r = curl.request(
        c.method, server.url(c.path), c.headers,
        std::string(c.method) == "PUT" ? std::optional<std::string>("data") : std::nullopt);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
  }
  EXPECT_EQ(dir.read("root/.qv-building.tmp"), "not yet");
  EXPECT_EQ(dir.read("root/keep.txt"), "kept");
  EXPECT_FALSE(dir.exists("root/.qv-new.tmp"));
  EXPECT_FALSE(dir.exists("root/.qv-folder"));
  EXPECT_FALSE(dir.exists("root/.qv-copy"));
  EXPECT_FALSE(dir.exists("root/copy.tmp"));
}

}  // namespace
}  // namespace qv
