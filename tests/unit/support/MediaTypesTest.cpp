/*
 * Parses a small table written inline and checks which media type a path's extension selects, then
 * checks the system's own table, which is handed out by reference.
 */
#include <gtest/gtest.h>

#include "support/MediaTypes.h"

namespace qv {
namespace {

TEST(MediaTypesTest, LooksUpTheLastExtensionOfTheLastComponent) {
  // txt is listed twice and the first line wins, giving text/plain. Text after a # is ignored, so
  // the extension comment finds nothing.
  MediaTypeTable table = MediaTypeTable::parse(
      "# comment line txt\n"
      "text/plain\t\t\ttxt text  # trailing comment\n"
      "application/x-no-extensions\n"
      "\n"
      "text/html html htm\n"
      "text/x-other txt\n"
      "application/gzip gz\n");
  struct Case {
    const char* path;
    const char* type;
  };
  // Only what follows the last dot of the last component counts, in either case: archive.tar.gz is
  // looked up as gz, and the dot in dir.html is ignored.
  const Case cases[] = {
      {"/share/readme.txt", "text/plain"},
      {"/share/README.TXT", "text/plain"},
      {"notes.text", "text/plain"},
      {"/a/index.htm", "text/html"},
      {"/a/archive.tar.gz", "application/gzip"},
      {"/dir.html/file", "application/octet-stream"},
      {"/a/noextension", "application/octet-stream"},
      {"/a/trailingdot.", "application/octet-stream"},
      {"/a/file.unknown", "application/octet-stream"},
      {"/a/file.comment", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table.typeForPath(c.path), c.type) << c.path;
  }
}

TEST(MediaTypesTest, SystemTableIsReadOnce) {
  const MediaTypeTable& first = MediaTypeTable::system();
  EXPECT_EQ(&first, &MediaTypeTable::system());
  // media-types provides the table; the build's dependencies install it.
  ASSERT_GT(first.size(), 0u);
  EXPECT_EQ(first.typeForPath("/x/page.html"), "text/html");
  EXPECT_EQ(first.typeForPath("/x/photo.JPG"), "image/jpeg");
}

}  // namespace
}  // namespace qv
