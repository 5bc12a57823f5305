#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>

#include "TestSupport.h"
#include "webdav/DAVFileOps.h"
#include "webdav/DeadProperties.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

TEST(DeadProperties, AttributeNamesMapBackToTheirProperties) {
  struct Case {
    PropertyName name;
    const char* attribute;
  } cases[] = {
      {{"urn:x", "color"}, "user.dav.{urn:x}color"},
      {{"", "plain"}, "user.dav.{}plain"},
      {{"DAV:", "displayname"}, "user.dav.{DAV:}displayname"},
      // "%", the braces, spaces and bytes outside ASCII are escaped.
      {{"http://e.com/{a} 100%", "x"}, "user.dav.{http://e.com/%7Ba%7D%20100%25}x"},
      {{"urn:\xC3\xA9", "caf\xC3\xA9"}, "user.dav.{urn:%C3%A9}caf%C3%A9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeadProperties::attributeNameFor(c.name), c.attribute);
    EXPECT_EQ(DeadProperties::propertyNameFor(c.attribute), c.name) << c.attribute;
  }
  // Attribute names that are no dead property, or no XML name.
  for (const char* other :
       {"user.xdg.origin.url", "user.dav.color", "user.dav.{urn:x", "user.dav.{urn:x}",
        "user.dav.{urn:x}a<b", "user.dav.{urn:x}1st", "user.dav.{%ZZ}x", "user.dav.{%4}x"}) {
    EXPECT_EQ(DeadProperties::propertyNameFor(other), std::nullopt) << other;
  }
  // An attribute name holds at most 255 bytes.
  EXPECT_EQ(DeadProperties::attributeNameFor({std::string(200, 'n'), std::string(50, 'l')}),
            std::nullopt);
}

TEST(DeadProperties, ValuesThatAreNoElementArePassedOver) {
  TempDir root;
  root.write("file.txt", "x");
  std::string path = root.file("file.txt");
  ASSERT_EQ(DeadProperties::write(path, {"urn:x", "good"}, "<good xmlns=\"urn:x\">1</good>"), 0);
  // Written by someone else than the server: nothing that could stand in a
  // listing as the property.
  const std::string foreign[] = {
      "<a>unclosed",
      "<?xml version=\"1.0\"?><bad xmlns=\"urn:x\"/>",  // a declaration mid-document
      "<other xmlns=\"urn:x\"/>",                       // another property's element
      "plain text",
  };
  for (const std::string& value : foreign) {
    ASSERT_EQ(lsetxattr(path.c_str(), "user.dav.{urn:x}bad", value.data(), value.size(), 0), 0);
    ASSERT_EQ(lsetxattr(path.c_str(), "user.other", "1", 1, 0), 0);
    auto all = DeadProperties::all(path, true);
    ASSERT_EQ(all.size(), 1u) << value;
    EXPECT_EQ(all[0].first, (PropertyName{"urn:x", "good"}));
    int error = 0;
    EXPECT_EQ(DeadProperties::read(path, {"urn:x", "bad"}, error), std::nullopt) << value;
  }
  EXPECT_EQ(DeadProperties::remove(path, {"urn:x", "never-set"}), 0);
}

// A move to another file system is a copy and a removal: the copy, of a
// file and of a tree, carries the attributes along.
TEST(DeadProperties, CopiesAcrossFileSystemsKeepThem) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
  TempDir here;
  here.write("tree/sub/file.txt", "x");
  struct stat a {
  }, b{};
  ASSERT_EQ(stat(here.path().c_str(), &a), 0);
  ASSERT_EQ(stat("/dev/shm", &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
  std::string probe = "/dev/shm/qv-xattr-probe-" + std::to_string(getpid());
  here.write("probe", "");
  fs::copy_file(here.file("probe"), probe);
  bool supported = lsetxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  fs::remove(probe);
  if (!supported) GTEST_SKIP() << "/dev/shm keeps no user attributes here";

  const std::string value = "<t xmlns=\"urn:x\">v</t>";
  for (const char* item : {"tree", "tree/sub", "tree/sub/file.txt"}) {
    ASSERT_EQ(DeadProperties::write(here.file(item), {"urn:x", "t"}, value), 0);
  }
  std::string there = "/dev/shm/qv-moved-" + std::to_string(getpid());
  ASSERT_TRUE(moveItem(here.file("tree"), there, false));
  for (const char* item : {"", "/sub", "/sub/file.txt"}) {
    int error = 0;
    EXPECT_EQ(DeadProperties::read(there + item, {"urn:x", "t"}, error), value) << item;
  }
  EXPECT_FALSE(fs::exists(here.file("tree")));
  fs::remove_all(there);
}

}  // namespace
}  // namespace qv::test
