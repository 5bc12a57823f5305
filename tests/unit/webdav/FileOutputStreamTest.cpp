// The stream a large request body is written to, and the file it lends a
// socket for one read: whoever lets go last closes the descriptor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "TestSupport.h"
#include "webdav/FileOutputStream.h"

namespace qv {
namespace {

class FileOutputStreamTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  long openBefore_ = FileHandle::openCount();
};

TEST_F(FileOutputStreamTest, WritesPiecesAndClosesTheFile) {
  FileOutputStream stream;
  ASSERT_TRUE(stream.open(dir_.file("body")));
  stream.write(Data::literal("first "));
  stream.write(Data::literal("second"));
  stream.close();
  EXPECT_EQ(stream.error(), 0);
  EXPECT_FALSE(stream.isOpen());
  EXPECT_EQ(dir_.read("body"), "first second");
  EXPECT_EQ(FileHandle::openCount(), openBefore_);
}

TEST_F(FileOutputStreamTest, AnExistingNameIsNeverOpened) {
  dir_.write("body", "planted");
  FileOutputStream stream;
  EXPECT_FALSE(stream.open(dir_.file("body")));
  EXPECT_EQ(stream.error(), EEXIST);
  EXPECT_EQ(stream.lend(), nullptr);
  EXPECT_EQ(dir_.read("body"), "planted");
}

TEST_F(FileOutputStreamTest, AFailedWriterEndsTheLoansAndTheWrites) {
  FileOutputStream stream;
  ASSERT_TRUE(stream.open(dir_.file("body")));
  ASSERT_NE(stream.lend(), nullptr);
  stream.fail(ENOSPC);
  EXPECT_EQ(stream.lend(), nullptr);
  stream.write(Data::literal("after"));
  stream.close();
  EXPECT_EQ(stream.error(), ENOSPC);
  EXPECT_EQ(dir_.read("body"), "");
}

TEST_F(FileOutputStreamTest, ABorrowerKeepsTheFileOpenUntilItLetsGo) {
  FileOutputStream stream;
  ASSERT_TRUE(stream.open(dir_.file("body")));
  stream.write(Data::literal("head "));
  FileHandlePtr borrowed = stream.lend();
  ASSERT_NE(borrowed, nullptr);
  // The owner closes while the borrower (a socket mid-read) still writes:
  // the descriptor is not closed, nor reused, under it.
  stream.close();
  EXPECT_FALSE(stream.isOpen());
  EXPECT_EQ(FileHandle::openCount(), openBefore_ + 1);
  ASSERT_EQ(::write(borrowed->fd(), "tail", 4), 4);
  borrowed.reset();
  EXPECT_EQ(FileHandle::openCount(), openBefore_);
  EXPECT_EQ(dir_.read("body"), "head tail");
}

}  // namespace
}  // namespace qv
