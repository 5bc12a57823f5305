#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "TestSupport.h"
#include "responses/FileContentCache.h"
#include "support/FileAttributes.h"

namespace qv::test {
namespace {

FileAttributes attributesOf(const std::string& path) {
  std::optional<FileAttributes> info = fileAttributesAtPath(path);
  EXPECT_TRUE(info) << path;
  return info.value_or(FileAttributes{});
}

std::string keptText(const CachedFilePtr& file) {
  return file ? std::string(file->contents.str()) : "(none)";
}

FileContentCache::Limits limits(size_t largestFile, size_t capacity,
                                std::chrono::nanoseconds settle = std::chrono::nanoseconds(0)) {
  return FileContentCache::Limits{largestFile, capacity, settle};
}

TEST(FileContentCache, SettleTimeComesFromTheSettingWithinItsBounds) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const struct {
    const char* setting;
    nanoseconds expected;
  } cases[] = {
      {nullptr, std::chrono::seconds(2)}, {"", std::chrono::seconds(2)},
      {"0.25", milliseconds(250)},        {"3", std::chrono::seconds(3)},
      {"60", std::chrono::seconds(60)},   {"0.001", milliseconds(1)},
      {"0", std::chrono::seconds(2)},     {"-1", std::chrono::seconds(2)},
      {"61", std::chrono::seconds(2)},    {"soon", std::chrono::seconds(2)},
      {"nan", std::chrono::seconds(2)},   {"1e999", std::chrono::seconds(2)},
  };
  for (const auto& c : cases) {
    nanoseconds got = FileContentCache::settleTimeFrom(c.setting);
    EXPECT_NEAR(got.count(), c.expected.count(), 1000) << (c.setting ? c.setting : "(unset)");
  }
}

TEST(FileContentCache, KeepsASmallFileUntilItsAttributesChange) {
  TempDir root;
  root.write("a.txt", "abcd");
  FileContentCache cache(limits(16, 64));
  std::string path = root.file("a.txt");
  FileAttributes info = attributesOf(path);
  EXPECT_EQ(cache.find(path, info), nullptr);
  CachedFilePtr loaded = cache.load(path, info, "text/plain");
  EXPECT_EQ(keptText(loaded), "abcd");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->validators.entityTag, entityTagFor(info));
  EXPECT_EQ(loaded->contentType, "text/plain");
  EXPECT_EQ(keptText(cache.find(path, info)), "abcd");

  // Another file under the name: other identity, nothing found.
  root.write("b.txt", "wxyz");
  std::filesystem::rename(root.file("b.txt"), path);
  EXPECT_EQ(cache.find(path, attributesOf(path)), nullptr);
  EXPECT_EQ(cache.keptBytes(), 0u);
}

TEST(FileContentCache, ServesOnlyFilesThatAreSmallSettledRegularAndAsLookedUp) {
  TempDir root;
  root.write("small.txt", "abcd");
  root.write("large.txt", std::string(17, 'x'));
  root.mkdir("folder");
  FileContentCache cache(limits(16, 64));
  for (const char* name : {"large.txt", "folder"}) {
    std::string path = root.file(name);
    EXPECT_EQ(cache.load(path, attributesOf(path), ""), nullptr) << name;
  }
  // A file changed a moment ago could change again within the same tick of
  // the file system's clock, keeping its times.
  FileContentCache patient(limits(16, 64, std::chrono::hours(1)));
  std::string small = root.file("small.txt");
  EXPECT_EQ(patient.load(small, attributesOf(small), ""), nullptr);
  // Attributes that no longer describe the file at the name.
  FileAttributes stale = attributesOf(small);
  root.write("small.txt", "abcde");
  EXPECT_EQ(cache.load(small, stale, ""), nullptr);
  EXPECT_EQ(cache.keptBytes(), 0u);
}

TEST(FileContentCache, ForgetsTheLeastRecentlyUsedWhenFull) {
  TempDir root;
  for (const char* name : {"a", "b", "c"}) root.write(name, "1234");
  FileContentCache cache(limits(16, 10));
  auto path = [&](const char* name) { return root.file(name); };
  ASSERT_TRUE(cache.load(path("a"), attributesOf(path("a")), ""));
  ASSERT_TRUE(cache.load(path("b"), attributesOf(path("b")), ""));
  ASSERT_TRUE(cache.find(path("a"), attributesOf(path("a"))));  // a is now the more recent
  ASSERT_TRUE(cache.load(path("c"), attributesOf(path("c")), ""));
  EXPECT_TRUE(cache.find(path("a"), attributesOf(path("a"))));
  EXPECT_FALSE(cache.find(path("b"), attributesOf(path("b"))));
  EXPECT_TRUE(cache.find(path("c"), attributesOf(path("c"))));
  EXPECT_EQ(cache.keptBytes(), 8u);
}

// Files read once and then left alone or deleted do not stay: an entry
// unused for the idle limit goes at the next lookup, and the number of
// entries is bounded even where they add no bytes (empty files).
TEST(FileContentCache, DropsIdleEntriesAndBoundsTheirNumber) {
  TempDir root;
  for (const char* name : {"a", "b", "c"}) root.write(name, "");
  auto path = [&](const char* name) { return root.file(name); };
  auto cacheWith = [](std::chrono::nanoseconds idleLimit, size_t maxEntries) {
    return std::make_unique<FileContentCache>(FileContentCache::Limits{
        16, 64, std::chrono::nanoseconds(0), std::chrono::hours(1), idleLimit, maxEntries});
  };
  struct Case {
    std::chrono::nanoseconds idleLimit;
    size_t maxEntries;
    bool aKept, bKept, cKept;
  };
  const Case cases[] = {
      {std::chrono::hours(1), 8, true, true, true},
      {std::chrono::hours(1), 2, false, true, true},
      {std::chrono::nanoseconds(0), 8, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxEntries);
    auto cache = cacheWith(c.idleLimit, c.maxEntries);
    for (const char* name : {"a", "b", "c"})
      ASSERT_TRUE(cache->load(path(name), attributesOf(path(name)), "")) << name;
    EXPECT_EQ(cache->find(path("c"), attributesOf(path("c"))) != nullptr, c.cKept);
    EXPECT_EQ(cache->find(path("b"), attributesOf(path("b"))) != nullptr, c.bKept);
    EXPECT_EQ(cache->find(path("a"), attributesOf(path("a"))) != nullptr, c.aKept);
  }
}

// Bytes written through a shared mapping while its page is dirty change no
// attribute. An entry whose bytes were read longer ago than the recheck time
// is read again: changed bytes replace it, with an entity tag of their own;
// within the recheck time the kept bytes are served as they are.
TEST(FileContentCache, RereadsBytesOlderThanTheRecheckTimeAndRetagsChangedOnes) {
  struct Case {
    std::chrono::nanoseconds recheckAfter;
    const char* served;
    bool retagged;
  };
  const Case cases[] = {{std::chrono::nanoseconds(0), "wxyz", true},
                        {std::chrono::hours(1), "abcd", false}};
  for (const auto& c : cases) {
    TempDir root;
    root.write("a.txt", "abcd");
    std::string path = root.file("a.txt");
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* mapping = ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(mapping, MAP_FAILED);
    std::memcpy(mapping, "abcd", 4);  // the first write moves the times; the page stays dirty
    FileAttributes info = attributesOf(path);

    FileContentCache cache(
        FileContentCache::Limits{16, 64, std::chrono::nanoseconds(0), c.recheckAfter});
    CachedFilePtr loaded = cache.load(path, info, "text/plain");
    ASSERT_TRUE(loaded);
    std::memcpy(mapping, "wxyz", 4);
    ::munmap(mapping, 4);
    FileAttributes after = attributesOf(path);
    CachedFilePtr found = cache.find(path, after);
    EXPECT_EQ(keptText(found), c.served);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->validators.entityTag != loaded->validators.entityTag, c.retagged);
    // The tag every other reply of the file is made with.
    EXPECT_EQ(found->validators.entityTag, entityTagFor(after));
    EXPECT_EQ(found->contentType, "text/plain");
    EXPECT_EQ(cache.keptBytes(), 4u);
    EXPECT_EQ(keptText(cache.find(path, after)), c.served);
  }
}

}  // namespace
}  // namespace qv::test
