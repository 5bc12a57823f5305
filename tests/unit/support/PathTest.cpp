#include <gtest/gtest.h>

#include <string>

#include "ScopedEnvironment.h"
#include "support/Path.h"

namespace qv {
namespace {

// Paths that are already standard come back unchanged; every other spelling
// of a path is brought to the same standard one.
TEST(Path, StandardizePathRemovesEveryNonStandardSpelling) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"/", "/"},
      {"/share/a.txt", "/share/a.txt"},
      {"/share/.hidden/..name/...", "/share/.hidden/..name/..."},
      {"/share/a/", "/share/a"},
      {"/share//a", "/share/a"},
      {"//share/a", "/share/a"},
      {"/share/./a", "/share/a"},
      {"/share/a/.", "/share/a"},
      {"/share/b/../a", "/share/a"},
      {"/share/a/..", "/share"},
      {"/..", "/"},
      {"/../etc", "/etc"},
      {"share/../../x", "../x"},
      {"share/a", "share/a"},
      {"", ""},
      {"a/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(standardizePath(c.input), c.expected) << c.input;
}

TEST(Path, JoinStandardizesLexicallyAndStaysAbsolute) {
  struct Case {
    const char* base;
    const char* relative;
    const char* expected;
  } cases[] = {
      {"/root", "", "/root"},
      {"/root/", "", "/root"},
      {"//", "", "/"},  // the configured root "/" as the mapping keeps it
      {"", "", "/"},
      {"/", "/", "/"},
      {"/root", "a", "/root/a"},
      {"/root", "/a", "/root/a"},
      {"/root/", "a/b", "/root/a/b"},
      {"/root/", "/a", "/root/a"},
      {"/root", "/a//b/", "/root/a/b"},
      {"/root", "./a/./b", "/root/a/b"},
      {"/root", "a/../b", "/root/b"},
      {"/root", "..", "/"},
      {"/root", "../../../etc", "/etc"},
      {"/root", "a/../../root2/x", "/root2/x"},
      {"/", "..", "/"},
      {"root", "a", "/root/a"},     // a relative base is taken from "/"
      {"/root", "~a", "/root/~a"},  // no home folder below a root
      {"/root", "...", "/root/..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinStandardizedPath(c.base, c.relative), c.expected)
        << c.base << " + " << c.relative;
  }
}

TEST(Path, InsideRootComparesWholeComponents) {
  struct Case {
    const char* path;
    bool inside;
    bool below;
  } cases[] = {
      {"/srv/root", true, false},     {"/srv/root/a", true, true},
      {"/srv/root/a/b", true, true},  {"/srv/root2", false, false},
      {"/srv/root2/a", false, false}, {"/srv", false, false},
      {"/srv/roo", false, false},     {"/other/srv/root/a", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPathInsideRoot(c.path, "/srv/root"), c.inside) << c.path;
    EXPECT_EQ(isPathBelow(c.path, "/srv/root"), c.below) << c.path;
  }
  EXPECT_TRUE(isPathBelow("/a", "/"));
  EXPECT_FALSE(isPathBelow("/", "/"));
  EXPECT_TRUE(isPathInsideRoot("/", "/"));
}

TEST(Path, ParentAndAppendedComponents) {
  struct Parent {
    const char* path;
    const char* parent;
  } parents[] = {
      {"/srv/root/a", "/srv/root"}, {"/a", "/"}, {"/", "/"}, {"a/b", "a"}, {"a", "."},
  };
  for (const auto& c : parents) EXPECT_EQ(parentPath(c.path), c.parent) << c.path;

  struct Append {
    const char* base;
    const char* component;
    const char* joined;
  } appends[] = {
      {"/srv", "index.html", "/srv/index.html"},
      {"/srv/", "index.html", "/srv/index.html"},
      {"/srv", "//index.html", "/srv/index.html"},
      {"/", "a", "/a"},
      {"", "/a", "a"},
      {"/srv", "", "/srv/"},
      {"/srv", "../a", "/srv/../a"},  // no standardising
  };
  for (const auto& c : appends)
    EXPECT_EQ(appendPathComponent(c.base, c.component), c.joined) << c.base << " + " << c.component;
}

TEST(Path, TildeIsTheHomeFolderOnlyAtTheStart) {
  test::ScopedEnvironment home("HOME", "/home/someone");
  struct Case {
    const char* path;
    const char* expanded;
  } cases[] = {
      {"~", "/home/someone"},
      {"~/share", "/home/someone/share"},
      {"/srv/~/share", "/srv/~/share"},
      {"share~", "share~"},
      {"~no-such-user-here/share", "~no-such-user-here/share"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandTilde(c.path), c.expanded) << c.path;
  EXPECT_EQ(standardizePath("~/a/../share/"), "/home/someone/share");
  EXPECT_EQ(absolutePath("/already/absolute"), "/already/absolute");
}

}  // namespace
}  // namespace qv
