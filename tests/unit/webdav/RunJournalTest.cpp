// The run journal's text: any path reads back as written, and what a journal
// leaves unfinished is exactly the items begun and not finished.
#include <gtest/gtest.h>

#include <string>

#include "webdav/RunJournal.h"

namespace qv {
namespace {

TEST(RunJournal, AnyPathRoundTripsOnOneLine) {
  const std::string paths[] = {
      "/share/.qv-0a1b.tmp",       "/share/with space/and%percent", "/share/new\nline\r\x01\x7f",
      "/share/\xff\xfe not UTF-8", "/share/%41 is not A",
  };
  for (const std::string& path : paths) {
    std::string escaped = RunJournal::escapePath(path);
    EXPECT_EQ(escaped.find('\n'), std::string::npos) << escaped;
    EXPECT_EQ(escaped.find('\r'), std::string::npos) << escaped;
    EXPECT_EQ(RunJournal::unescapePath(escaped), path) << escaped;
  }
  EXPECT_FALSE(RunJournal::unescapePath("/cut%4"));
  EXPECT_FALSE(RunJournal::unescapePath("/bad%zz"));
}

TEST(RunJournal, UnfinishedEntriesAreThoseBegunAndNotFinished) {
  std::string text =
      "B 1 /share/.qv-a.tmp\n"
      "I 1 2049 100\n"
      "B 2 /share/.qv-b.tmp\n"
      "I 2 2049 200\n"
      "F 2\n"
      "B 3 /share/.qv-c.tmp\n"         // never identified
      "B 4 /share/.qv-d%0Aline.tmp\n"  // a newline in the name
      "I 4 2049 400\n"
      "I 4 2049 401\n"  // after an exchange it may hold the old item
      "I 9 2049 900\n"  // identity of an item never begun
      "garbage line\n"
      "F 1";  // never written whole: item 1 is still unfinished
  std::vector<RunJournal::Entry> entries = RunJournal::unfinishedEntries(text);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].path, "/share/.qv-a.tmp");
  ASSERT_EQ(entries[0].identities.size(), 1u);
  EXPECT_EQ(entries[0].identities[0].device, 2049u);
  EXPECT_EQ(entries[0].identities[0].inode, 100u);
  EXPECT_EQ(entries[1].path, "/share/.qv-c.tmp");
  EXPECT_TRUE(entries[1].identities.empty());
  EXPECT_EQ(entries[2].path, "/share/.qv-d\nline.tmp");
  ASSERT_EQ(entries[2].identities.size(), 2u);
  EXPECT_EQ(entries[2].identities[1].inode, 401u);
}

TEST(RunJournal, OnlyItemsBeingBuiltAreUnfinished) {
  RunJournal& journal = RunJournal::shared();
  std::string item = "/run-journal-test/share/.qv-building.tmp";
  {
    JournaledItem building(item);
    EXPECT_TRUE(journal.isUnfinished(item));
    EXPECT_TRUE(journal.isUnfinished(item + "/"));
    EXPECT_TRUE(journal.isUnfinished(item + "/inside/file"));
    EXPECT_FALSE(journal.isUnfinished("/run-journal-test/share/.qv-notes.txt"));
    EXPECT_FALSE(journal.isUnfinished("/run-journal-test/share"));
    // Gone from its path (it never existed here): finished with the object.
  }
  EXPECT_FALSE(journal.isUnfinished(item));
}

}  // namespace
}  // namespace qv
