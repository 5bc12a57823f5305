#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "TestSupport.h"
#include "support/FileAttributes.h"

namespace qv::test {
namespace {

// A folder with one item of each kind a share can hold.
class FileAttributesTest : public testing::Test {
 protected:
  void SetUp() override {
    root.write("file", "12345");
    ASSERT_EQ(::chmod(root.file("file").c_str(), 0640), 0);
    root.mkdir("folder");
    ASSERT_EQ(::symlink("file", root.file("link-to-file").c_str()), 0);
    ASSERT_EQ(::symlink("folder", root.file("link-to-folder").c_str()), 0);
    ASSERT_EQ(::symlink("nothing", root.file("dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo(root.file("pipe").c_str(), 0600), 0);
  }

  TempDir root;
};

TEST_F(FileAttributesTest, KindsThroughLinksAndOfTheLinksThemselves) {
  struct Case {
    const char* name;
    std::optional<FileKind> followed;
    std::optional<FileKind> itself;
  };
  const Case cases[] = {
      {"file", FileKind::File, FileKind::File},
      {"folder", FileKind::Folder, FileKind::Folder},
      {"link-to-file", FileKind::File, FileKind::Link},
      {"link-to-folder", FileKind::Folder, FileKind::Link},
      {"dangling", std::nullopt, FileKind::Link},
      {"pipe", FileKind::Other, FileKind::Other},
      {"missing", std::nullopt, std::nullopt},
  };
  int folder = ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (FollowLinks follow : {FollowLinks::Yes, FollowLinks::No}) {
      std::optional<FileKind> expected = follow == FollowLinks::Yes ? c.followed : c.itself;
      std::optional<FileAttributes> byPath = fileAttributesAtPath(root.file(c.name), follow);
      std::optional<FileAttributes> inFolder = fileAttributesIn(folder, c.name, follow);
      ASSERT_EQ(byPath.has_value(), expected.has_value());
      ASSERT_EQ(inFolder.has_value(), expected.has_value());
      if (!expected) {
        EXPECT_EQ(errno, ENOENT);
        continue;
      }
      EXPECT_EQ(byPath->kind, *expected);
      EXPECT_EQ(inFolder->kind, *expected);
      EXPECT_TRUE(byPath->sameVersionAs(*inFolder));
    }
  }
  ::close(folder);
}

// The same answers stat and lstat give.
TEST_F(FileAttributesTest, CarriesWhatStatReports) {
  for (const char* name : {"file", "folder", "link-to-file", "dangling"}) {
    SCOPED_TRACE(name);
    for (FollowLinks follow : {FollowLinks::Yes, FollowLinks::No}) {
      struct stat info {};
      std::string path = root.file(name);
      int result =
          follow == FollowLinks::Yes ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
      std::optional<FileAttributes> attributes = fileAttributesAtPath(path, follow);
      ASSERT_EQ(attributes.has_value(), result == 0);
      if (!attributes) continue;
      EXPECT_EQ(attributes->size, static_cast<uint64_t>(info.st_size));
      EXPECT_EQ(attributes->identity.device, static_cast<uint64_t>(info.st_dev));
      EXPECT_EQ(attributes->identity.inode, static_cast<uint64_t>(info.st_ino));
      EXPECT_EQ(attributes->owner, info.st_uid);
      EXPECT_EQ(attributes->permissions, info.st_mode & 07777);
      EXPECT_EQ(attributes->modified.tv_sec, info.st_mtim.tv_sec);
      EXPECT_EQ(attributes->modified.tv_nsec, info.st_mtim.tv_nsec);
      EXPECT_EQ(attributes->changed.tv_sec, info.st_ctim.tv_sec);
      EXPECT_EQ(attributes->changed.tv_nsec, info.st_ctim.tv_nsec);
    }
  }
  std::optional<FileAttributes> file = fileAttributesAtPath(root.file("file"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, 5u);
  EXPECT_EQ(file->permissions, 0640u);
}

TEST_F(FileAttributesTest, ADescriptorAndAHardLinkNameTheSameItem) {
  ASSERT_EQ(::link(root.file("file").c_str(), root.file("hard").c_str()), 0);
  int fd = ::open(root.file("file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::optional<FileAttributes> opened = fileAttributesOf(fd);
  std::optional<FileAttributes> byName = fileAttributesAtPath(root.file("hard"));
  std::optional<FileAttributes> other = fileAttributesAtPath(root.file("folder"));
  ASSERT_TRUE(opened && byName && other);
  EXPECT_EQ(opened->identity, byName->identity);
  EXPECT_NE(opened->identity, other->identity);
  EXPECT_EQ(opened->kind, FileKind::File);

  // A rewrite keeps the identity, and is another version even with the old
  // modification time put back.
  root.write("file", "543210");
  timespec times[2] = {{0, UTIME_OMIT}, opened->modified};
  ASSERT_EQ(::futimens(fd, times), 0);
  std::optional<FileAttributes> rewritten = fileAttributesOf(fd);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->identity, opened->identity);
  EXPECT_FALSE(rewritten->sameVersionAs(*opened));
  EXPECT_TRUE(rewritten->sameVersionAs(*fileAttributesAtPath(root.file("hard"))));
  EXPECT_NE(rewritten->validators().entityTag, opened->validators().entityTag);
  EXPECT_EQ(rewritten->validators().lastModified, opened->modified.tv_sec);
  ::close(fd);
}

}  // namespace
}  // namespace qv::test
