#include "support/PathUtil.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Paths that are already standard come back unchanged; every other spelling
// of a path is brought to the same standard one.
TEST(PathUtil, StandardizePathRemovesEveryNonStandardSpelling) {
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
  };
  for (const auto& c : cases) EXPECT_EQ(standardizePath(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace qv
