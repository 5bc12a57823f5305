#include "platform/transport/ReadBuffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "platform/ReadBufferPool.h"

namespace qv {
namespace {
static_assert(ReadBuffer::kHotSize == ReadBufferPool::kBufferSize);
std::atomic<int> gHotReads{0};
}  // namespace

ReadBuffer::~ReadBuffer() {
  if (hot_) gHotReads.fetch_sub(1, std::memory_order_relaxed);
}

void ReadBuffer::reserve(size_t want) {
  size_t unread = end_ - start_;
  if (buf_ && cap_ - end_ >= want) return;
  if (!buf_ && spare_ && spare_.use_count() == 1 && spareCap_ >= want) {
    buf_ = std::move(spare_);  // no view of it is left
    cap_ = spareCap_;
    start_ = end_ = 0;
    return;
  }
  spare_.reset();
  // Never moved within the buffer: views handed out may still show its bytes.
  size_t capacity = std::max<size_t>(unread + want, 1024);
  std::shared_ptr<uint8_t[]> fresh;
  if (capacity == kHotSize) fresh = ReadBufferPool::shared().take();
  if (!fresh) fresh.reset(new uint8_t[capacity]);
  if (unread > 0) std::memcpy(fresh.get(), buf_.get() + start_, unread);
  buf_ = std::move(fresh);
  cap_ = capacity;
  start_ = 0;
  end_ = unread;
}

Data ReadBuffer::take(size_t n) {
  Data out = Data::view(buf_, buf_.get() + start_, n);
  start_ += n;
  if (start_ == end_) spareAway();
  return out;
}

void ReadBuffer::consume(size_t n) {
  if (n == 0) return;
  start_ += n;
  if (start_ == end_) spareAway();
}

void ReadBuffer::spareAway() {
  // The buffer serves the next read once the views of it are gone: fresh
  // large buffers would cost a page fault per page of a body, and a busy
  // connection reads its next request into the same one.
  spare_ = std::move(buf_);
  spareCap_ = cap_;
  cap_ = start_ = end_ = 0;
}

void ReadBuffer::clear() {
  buf_.reset();
  cap_ = start_ = end_ = 0;
}

bool ReadBuffer::startHot(DeadlineTime now) {
  if (now - lastArrival_ >= kHotWait) return false;
  if (gHotReads.fetch_add(1, std::memory_order_relaxed) >= kMaxHotReads) {
    gHotReads.fetch_sub(1, std::memory_order_relaxed);  // over the limit: wait without
    return false;
  }
  hot_ = true;
  return true;
}

bool ReadBuffer::endHot(bool answered) {
  if (!hot_) return false;
  hot_ = false;
  gHotReads.fetch_sub(1, std::memory_order_relaxed);
  return std::exchange(coolingDown_, false) && !answered;
}

void ReadBuffer::giveUpIdle() {
  // It began with no unread byte and received none.
  clear();
  ReadBufferPool::shared().releaseResident();
}

}  // namespace qv
