// A request target becomes a path below the document root, or nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/RequestPath.h"

namespace qv {
namespace {

std::optional<std::string> pathOf(std::string_view root, std::string_view target) {
  std::optional<Url> url = Url::parseRequestTarget(target);
  if (!url) return std::nullopt;
  return filePathBelowRoot(root, *url);
}

TEST(RequestPath, ContainmentAndDecoding) {
  const std::string root = "/srv/R";
  struct Case {
    const char* target;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/", root + "/"},
      {"/docs/", root + "/docs"},
      {"/docs", root + "/docs"},
      {"/docs/a%20b.txt", root + "/docs/a b.txt"},
      {"/file.txt?x=1", root + "/file.txt"},
      {"/a//b/./c", root + "/a/b/c"},
      {"/../secret", std::nullopt},
      {"/docs/../../secret", std::nullopt},
      {"/%2e%2e/secret", std::nullopt},
      {"/docs/%2E%2E/%2e%2e/secret", std::nullopt},
      {"/docs/..", std::nullopt},
      {"/docs/../file.txt", root + "/file.txt"},
      {"/../R2/secret", std::nullopt},  // a sibling whose name starts like the root
      {"/file.txt%00.jpg", std::nullopt},
      {"/bad%zz", root + "/bad%zz"},  // a "%" that starts no escape is itself
      // Names are bytes: one that is not UTF-8 is the file of exactly those.
      {"/%ff", root + "/\xff"},
      {"/docs/%C0%AE%C0%AE/secret", root + "/docs/\xC0\xAE\xC0\xAE/secret"},
      {"http://host/file.txt", root + "/file.txt"},
      {"//file.txt", root + "/file.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(pathOf(root, c.target), c.expected) << c.target;
}

TEST(RequestPath, RootsWithAndWithoutTheirSeparator) {
  EXPECT_EQ(pathOf("/srv/R/", "/a"), "/srv/R/a");
  EXPECT_EQ(pathOf("/srv/R/", "/"), "/srv/R/");
  EXPECT_EQ(pathOf("/srv/R/", "/.."), std::nullopt);
  // "/" is stored as "//": nothing of the whole file system is served.
  EXPECT_EQ(pathOf("//", "/etc/passwd"), std::nullopt);
  EXPECT_EQ(pathOf("", "/a"), std::nullopt);
}

}  // namespace
}  // namespace qv
