/*
 * Cuts one anonymous mapping into fixed-size buffers and lends them through shared pointers whose
 * deleter puts them back. Free buffers sit in two stacks under one mutex: take() prefers those
 * whose pages are in memory, and releaseResident() moves these to the other stack.
 */
#include "platform/ReadBufferPool.h"

#include <sys/mman.h>
#include <unistd.h>

namespace qv {

ReadBufferPool::ReadBufferPool(size_t buffers) {
  regionSize_ = buffers * kBufferSize;
  void* region =
      ::mmap(nullptr, regionSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return;  // every read then takes a heap buffer
  region_ = static_cast<uint8_t*>(region);
  long page = ::sysconf(_SC_PAGESIZE);
  // With 16 KiB pages 4096 % 16384 is not 0: a buffer shares its page with others, so pages are
  // kept.
  releasesPages_ = page > 0 && kBufferSize % static_cast<size_t>(page) == 0;
  resident_.reserve(buffers);
  released_.reserve(buffers);
  for (size_t i = buffers; i > 0; --i) released_.push_back(region_ + (i - 1) * kBufferSize);
}

ReadBufferPool::~ReadBufferPool() {
  if (region_) ::munmap(region_, regionSize_);
}

std::shared_ptr<uint8_t[]> ReadBufferPool::take() {
  uint8_t* buffer = nullptr;
  {
    std::lock_guard lock(mutex_);
    std::vector<uint8_t*>& from = resident_.empty() ? released_ : resident_;
    if (from.empty()) return nullptr;
    buffer = from.back();
    from.pop_back();
  }
  // The deleter holds a plain pointer to the pool, which must therefore outlive each buffer it
  // lends.
  return std::shared_ptr<uint8_t[]>(buffer, [this](uint8_t* given) { giveBack(given); });
}

void ReadBufferPool::giveBack(uint8_t* buffer) {
  std::lock_guard lock(mutex_);
  resident_.push_back(buffer);
}

void ReadBufferPool::releaseResident() {
  // Until the second lock below, these buffers are in neither list, so take() cannot lend one
  // whose contents are being dropped.
  std::vector<uint8_t*> buffers;
  {
    std::lock_guard lock(mutex_);
    if (resident_.empty()) return;
    buffers.swap(resident_);
    resident_.reserve(buffers.capacity());
  }
  // Their pages are no longer resident; a later use faults in fresh ones.
  if (releasesPages_)
    for (uint8_t* buffer : buffers) ::madvise(buffer, kBufferSize, MADV_DONTNEED);
  std::lock_guard lock(mutex_);
  released_.insert(released_.end(), buffers.begin(), buffers.end());
}

ReadBufferPool& ReadBufferPool::shared() {
  // Never destroyed: buffers may be given back while statics are torn down.
  static ReadBufferPool* pool = new ReadBufferPool(256);
  return *pool;
}

}  // namespace qv
