// The read buffer: views that never change under their holder, the spare
// buffer reused between body pieces, and when a connection waits hot.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/transport/ReadBuffer.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

void receive(ReadBuffer& buffer, const std::string& bytes) {
  buffer.reserve(bytes.size());
  ASSERT_GE(buffer.spaceSize(), bytes.size());
  std::memcpy(buffer.space(), bytes.data(), bytes.size());
  buffer.received(bytes.size());
}

TEST(ReadBuffer, ViewsKeepTheirBytesWhileMoreArrive) {
  ReadBuffer buffer;
  receive(buffer, "GET / HTTP/1.1\r\n");
  Data line = buffer.take(16);
  receive(buffer, "Host: a\r\n");
  // More than the buffer holds: the unread bytes move to a larger one.
  receive(buffer, std::string(4000, 'x'));
  EXPECT_EQ(line.str(), "GET / HTTP/1.1\r\n");
  EXPECT_EQ(buffer.unread(), 9u + 4000u);
  EXPECT_EQ(buffer.take(9).str(), "Host: a\r\n");
  EXPECT_EQ(line.str(), "GET / HTTP/1.1\r\n");
}

TEST(ReadBuffer, TheSpareServesTheNextPieceOnceNoViewShowsIt) {
  ReadBuffer buffer;
  receive(buffer, std::string(8192, 'a'));
  const uint8_t* first = buffer.storage().get();
  Data piece = buffer.take(8192);
  EXPECT_EQ(buffer.unread(), 0u);
  EXPECT_FALSE(buffer.storage());  // nothing unread: no buffer of its own

  // The piece is still held: the next bytes go into a fresh buffer.
  buffer.reserve(8192);
  EXPECT_NE(buffer.storage().get(), first);
  EXPECT_EQ(piece.str(), std::string(8192, 'a'));
  receive(buffer, std::string(8192, 'b'));
  const uint8_t* second = buffer.storage().get();
  piece = buffer.take(8192);
  piece = Data();
  buffer.reserve(4096);
  EXPECT_EQ(buffer.storage().get(), second);  // reused, no longer seen by anyone

  buffer.consume(0);
  buffer.clear();
  buffer.dropSpare();
  buffer.reserve(4096);
  EXPECT_NE(buffer.storage().get(), nullptr);
}

TEST(ReadBuffer, ConsumedBytesAreGoneAndTheBufferBecomesTheSpare) {
  ReadBuffer buffer;
  receive(buffer, "bodybytes");
  buffer.consume(4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.unreadBytes()), buffer.unread()),
            "bytes");
  const uint8_t* storage = buffer.storage().get();
  buffer.consume(5);
  EXPECT_FALSE(buffer.storage());
  buffer.reserve(16);
  EXPECT_EQ(buffer.storage().get(), storage);
}

TEST(ReadBuffer, WaitsHotOnlySoonAfterBytesArrived) {
  DeadlineTime t0 = DeadlineTime() + 1h;
  ReadBuffer buffer;
  buffer.noteArrival(t0);
  EXPECT_FALSE(buffer.startHot(t0 + ReadBuffer::kHotWait));
  EXPECT_FALSE(buffer.hot());
  ASSERT_TRUE(buffer.startHot(t0 + ReadBuffer::kHotWait - 1ms));
  EXPECT_TRUE(buffer.hot());
  // Answered: not a cool-down, whatever was asked.
  EXPECT_FALSE(buffer.endHot(true));
  EXPECT_FALSE(buffer.hot());

  ASSERT_TRUE(buffer.startHot(t0));
  buffer.coolDown();
  EXPECT_TRUE(buffer.endHot(false));
  // The next hot read starts without the cool-down of the last.
  ASSERT_TRUE(buffer.startHot(t0));
  EXPECT_FALSE(buffer.endHot(false));
  EXPECT_FALSE(buffer.endHot(false));  // not hot any more
}

TEST(ReadBuffer, AtMostSoManyConnectionsWaitHot) {
  DeadlineTime t0 = DeadlineTime() + 1h;
  std::vector<std::unique_ptr<ReadBuffer>> buffers;
  for (int i = 0; i <= ReadBuffer::kMaxHotReads; ++i) {
    buffers.push_back(std::make_unique<ReadBuffer>());
    buffers.back()->noteArrival(t0);
  }
  for (int i = 0; i < ReadBuffer::kMaxHotReads; ++i) ASSERT_TRUE(buffers[i]->startHot(t0));
  EXPECT_FALSE(buffers.back()->startHot(t0));
  buffers[0]->endHot(true);
  EXPECT_TRUE(buffers.back()->startHot(t0));
  // A buffer destroyed while hot gives its turn back.
  buffers[1].reset();
  buffers.push_back(std::make_unique<ReadBuffer>());
  buffers.back()->noteArrival(t0);
  EXPECT_TRUE(buffers.back()->startHot(t0));
}

}  // namespace
}  // namespace qv
