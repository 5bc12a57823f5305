#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/Data.h"
#include "platform/transport/Deadlines.h"

namespace qv {

// Received bytes not yet handed out, and when a connection keeps a buffer.
//
// Pieces are handed out as views of the buffer, without a copy; the buffer is
// let go as soon as every received byte is handed out, so an idle connection
// holds none. It is kept as the spare for the next read while a body arrives
// (a fresh large buffer would cost a page fault per page); a connection
// waiting for a new request drops the spare.
//
// A connection that received bytes moments ago usually sends its next request
// soon: its next wait is a hot read, with a page-sized buffer from the
// ReadBufferPool, so the request is read in one system call as it arrives
// instead of a peek and then a read. After kHotWait without a byte the hot
// read cools down: it gives its buffer up and the connection waits like any
// idle one. At most kMaxHotReads connections of the process wait hot at once.
class ReadBuffer {
 public:
  static constexpr auto kHotWait = std::chrono::milliseconds(250);
  static constexpr size_t kHotSize = 4096;  // ReadBufferPool::kBufferSize
  static constexpr int kMaxHotReads = 128;  // 512 KiB in all

  ReadBuffer() = default;
  ~ReadBuffer();
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  size_t unread() const { return end_ - start_; }
  const uint8_t* unreadBytes() const { return buf_.get() + start_; }

  // Room for `want` more bytes after the unread ones, in a buffer no view
  // handed out can see change (the spare when nothing shows it any more).
  void reserve(size_t want);
  // Where the next received bytes go, and how many fit; received() counts them.
  uint8_t* space() { return buf_.get() + end_; }
  size_t spaceSize() const { return cap_ - end_; }
  void received(size_t n) { end_ += n; }
  // The buffer that space() points into, for a read in flight to hold.
  const std::shared_ptr<uint8_t[]>& storage() const { return buf_; }

  // Hands out the first `n` unread bytes as a view; they are never written again.
  Data take(size_t n);
  // Drops the first `n` unread bytes, which went elsewhere (into a file).
  void consume(size_t n);
  // Drops the buffer and every unread byte (a drain discards them).
  void clear();
  // A connection waiting for its next request holds no spare.
  void dropSpare() { spare_.reset(); }

  void noteArrival(DeadlineTime now) { lastArrival_ = now; }
  // Starts a hot read when bytes arrived less than kHotWait before `now` and
  // the process has a hot read to spare; reserve(kHotSize) then.
  bool startHot(DeadlineTime now);
  bool hot() const { return hot_; }
  // The hot read in flight is being cancelled to give its buffer up.
  void coolDown() { coolingDown_ = true; }
  // The hot read has ended; true when it was cooled down rather than
  // answered, for which `answered` is false.
  bool endHot(bool answered);
  // A cooled-down hot read gives its buffer up; the pages of the pool's free
  // buffers go back to the system, as connections have gone quiet.
  void giveUpIdle();

 private:
  void spareAway();

  std::shared_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t start_ = 0;  // first unread byte
  size_t end_ = 0;    // one past the last received byte
  std::shared_ptr<uint8_t[]> spare_;
  size_t spareCap_ = 0;
  DeadlineTime lastArrival_{};
  bool hot_ = false;
  bool coolingDown_ = false;
};

}  // namespace qv
