// Files to and from a plain TCP socket: a reply's file sent in parts, a file
// that shrinks under its reply, and a body spliced into a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <string>
#include <thread>

#include "SocketPair.h"
#include "TestSupport.h"
#include "platform/FileHandle.h"
#include "platform/transport/PlainTransport.h"

namespace qv {
namespace {

using Status = FileTransfer::Status;

std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

void waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
}

// The server end of `pair` as a plain transport, whose file transfer the
// tests drive; the pair keeps the descriptor.
struct Plain {
  explicit Plain(test::LoopbackPair& pair) : socket(io) {
    socket.assign(asio::ip::tcp::v4(), pair.server());
    socket.non_blocking(true);
  }
  ~Plain() {
    std::error_code ignored;
    socket.release(ignored);
  }
  asio::io_context io;
  asio::ip::tcp::socket socket;
  PlainTransport transport{socket};
};

TEST(FileTransfer, SendsAFileInPartsThatTheSocketTakes) {
  test::TempDir dir;
  std::string content = pattern(3 << 20);  // more than the socket holds at once
  dir.write("file", content);
  auto file = FileHandle::open(dir.file("file"), O_RDONLY);
  ASSERT_TRUE(file);
  test::LoopbackPair pair;
  Plain plain(pair);
  FileTransfer& transfer = plain.transport.files();

  std::string received;
  std::jthread reader([&] { received = pair.receive(content.size()); });
  uint64_t offset = 0;
  uint64_t left = content.size();
  while (left > 0) {
    auto progress = transfer.send(*file, offset, left, 256 * 1024);
    ASSERT_TRUE(progress.status == Status::Done || progress.status == Status::WouldBlock);
    EXPECT_LE(progress.moved, 256u * 1024);
    offset += progress.moved;
    left -= progress.moved;
    if (progress.status == Status::WouldBlock) {
      waitFor(pair.server(), POLLOUT);
    }
  }
  reader.join();
  EXPECT_EQ(received.size(), content.size());
  EXPECT_TRUE(received == content);
}

// A file cut short after its length went out in a reply head: the transfer
// stops with FileEnded instead of waiting, or sending bytes the file no
// longer has.
TEST(FileTransfer, AFileThatShrankEndsTheTransfer) {
  test::TempDir dir;
  dir.write("file", pattern(1000));
  auto file = FileHandle::open(dir.file("file"), O_RDONLY);
  ASSERT_TRUE(file);
  test::LoopbackPair pair;
  Plain plain(pair);
  FileTransfer& transfer = plain.transport.files();

  ASSERT_EQ(::truncate(dir.file("file").c_str(), 600), 0);
  auto first = transfer.send(*file, 0, 1000, 256 * 1024);
  EXPECT_EQ(first.moved, 600u);
  EXPECT_EQ(first.status, Status::WouldBlock);  // short of the part: wait, then find the end
  auto second = transfer.send(*file, 600, 400, 256 * 1024);
  EXPECT_EQ(second.status, Status::FileEnded);
  EXPECT_EQ(second.moved, 0u);
  EXPECT_EQ(pair.receive(600), pattern(600));
}

TEST(FileTransfer, ReceivesABodyIntoAFileWithinTheTurnsBudget) {
  test::TempDir dir;
  std::string body = pattern(200000);
  int file = ::open(dir.file("body").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  test::LoopbackPair pair;
  Plain plain(pair);
  FileTransfer& transfer = plain.transport.files();
  ASSERT_TRUE(transfer.openPipe());

  // Nothing sent yet: the transfer waits for the socket.
  int fileError = 0;
  auto idle = transfer.receive(file, body.size(), 1 << 20, fileError);
  EXPECT_EQ(idle.status, Status::WouldBlock);
  EXPECT_EQ(idle.moved, 0u);

  std::jthread sender([&] { pair.send(body + "next request"); });
  size_t taken = 0;
  bool turnOver = false;
  while (taken < body.size()) {
    waitFor(pair.server(), POLLIN);
    auto progress = transfer.receive(file, body.size() - taken, 50000, fileError);
    taken += progress.moved;
    turnOver = turnOver || progress.status == Status::TurnOver;
    ASSERT_NE(progress.status, Status::Failed);
    ASSERT_NE(progress.status, Status::PeerClosed);
  }
  sender.join();
  ::close(file);
  EXPECT_TRUE(turnOver);
  EXPECT_EQ(fileError, 0);
  EXPECT_EQ(taken, body.size());
  EXPECT_TRUE(dir.read("body") == body);
  // The bytes after the body stay on the socket for the next read.
  char rest[64];
  ssize_t n = ::recv(pair.server(), rest, sizeof rest, 0);
  EXPECT_EQ(std::string(rest, n > 0 ? n : 0), "next request");
  transfer.closePipe();
}

// A file that refuses the bytes: its error is recorded, the bytes leave the
// stream all the same, and what follows them is still read in order.
TEST(FileTransfer, AFailedFileWriteKeepsTheStreamInStep) {
  test::TempDir dir;
  dir.write("readonly", "");
  int file = ::open(dir.file("readonly").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  test::LoopbackPair pair;
  Plain plain(pair);
  FileTransfer& transfer = plain.transport.files();
  ASSERT_TRUE(transfer.openPipe());

  pair.send(std::string(100, 'A') + "after");
  waitFor(pair.server(), POLLIN);
  int fileError = 0;
  auto progress = transfer.receive(file, 100, 1 << 20, fileError);
  ::close(file);
  EXPECT_EQ(progress.status, Status::Done);
  EXPECT_EQ(fileError, EBADF);
  EXPECT_EQ(progress.moved, 100u);
  char rest[64];
  ssize_t n = ::recv(pair.server(), rest, sizeof rest, 0);
  EXPECT_EQ(std::string(rest, n > 0 ? n : 0), "after");
}

TEST(FileTransfer, ThePeersCloseEndsAReceive) {
  test::TempDir dir;
  int file = ::open(dir.file("body").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  test::LoopbackPair pair;
  Plain plain(pair);
  FileTransfer& transfer = plain.transport.files();
  ASSERT_TRUE(transfer.openPipe());
  pair.send("short");
  pair.closeClient();
  waitFor(pair.server(), POLLIN);
  int fileError = 0;
  size_t taken = 0;
  FileTransfer::Progress progress;
  for (;;) {
    progress = transfer.receive(file, 100 - taken, 1 << 20, fileError);
    taken += progress.moved;
    if (progress.status != Status::WouldBlock) break;
    waitFor(pair.server(), POLLIN);
  }
  ::close(file);
  EXPECT_EQ(progress.status, Status::PeerClosed);
  EXPECT_EQ(taken, 5u);
  EXPECT_EQ(dir.read("body"), "short");
}

}  // namespace
}  // namespace qv
