/*
 * Exercises a fixed-size pool of shared read buffers in two respects: who holds a buffer, and
 * whether its memory stays resident. A buffer is free again once its last shared_ptr goes, and a
 * take with none free yields null. The residency test follows one buffer by its address and asks
 * the kernel about its page.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "platform/ReadBufferPool.h"

namespace qv {
namespace {

// mincore writes one status byte per page and wants a page-aligned address, so the single byte
// suffices only while a buffer is exactly one page; the caller skips on other page sizes.
bool resident(const uint8_t* buffer) {
  unsigned char state = 0;
  EXPECT_EQ(mincore(const_cast<uint8_t*>(buffer), ReadBufferPool::kBufferSize, &state), 0);
  return (state & 1) != 0;
}

TEST(ReadBufferPool, HandsOutDistinctBuffersUntilAllAreTaken) {
  ReadBufferPool pool(3);
  std::vector<std::shared_ptr<uint8_t[]>> taken;
  std::set<uint8_t*> distinct;
  for (int i = 0; i < 3; ++i) {
    taken.push_back(pool.take());
    ASSERT_TRUE(taken.back());
    // Each buffer is filled with its own index over its whole length; were two to overlap, a later
    // fill would overwrite the last byte checked below.
    std::memset(taken.back().get(), i, ReadBufferPool::kBufferSize);
    distinct.insert(taken.back().get());
  }
  EXPECT_EQ(distinct.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(taken[i][ReadBufferPool::kBufferSize - 1], i);
  EXPECT_FALSE(pool.take());

  // The last owner letting go, on any thread, makes the buffer available again.
  std::shared_ptr<uint8_t[]> copy = taken[1];
  taken[1].reset();
  EXPECT_FALSE(pool.take());
  std::thread([moved = std::move(copy)]() mutable { moved.reset(); }).join();
  EXPECT_TRUE(pool.take());
}

TEST(ReadBufferPool, FreeBuffersStayResidentUntilReleased) {
  if (sysconf(_SC_PAGESIZE) != static_cast<long>(ReadBufferPool::kBufferSize))
    GTEST_SKIP() << "buffers are not whole pages here";
  ReadBufferPool pool(1);
  std::shared_ptr<uint8_t[]> buffer = pool.take();
  ASSERT_TRUE(buffer);
  uint8_t* where = buffer.get();
  std::memset(where, 'x', ReadBufferPool::kBufferSize);
  EXPECT_TRUE(resident(where));
  // Given back, it stays in memory for the next taker...
  buffer.reset();
  EXPECT_TRUE(resident(where));
  buffer = pool.take();
  ASSERT_EQ(buffer.get(), where);
  EXPECT_EQ(buffer[0], 'x');

  // ...until the free buffers' pages are handed back.
  buffer.reset();
  pool.releaseResident();
  EXPECT_FALSE(resident(where));
  buffer = pool.take();
  ASSERT_EQ(buffer.get(), where);
  // Anonymous pages given back to the kernel read as zero when next touched, so the 'x' is gone.
  EXPECT_EQ(buffer[0], 0);
}

}  // namespace
}  // namespace qv
