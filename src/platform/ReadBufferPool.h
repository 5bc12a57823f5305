#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qv {

// Page-sized buffers for reads that wait with a buffer of their own. They
// lie in one region set aside for them. A buffer given back stays resident
// for the next read, as busy connections take and give back one per request;
// once connections fall quiet, releaseResident returns the pages of the free
// buffers to the system, so the burst leaves no freed memory behind in the
// heap, where it would stay resident.
class ReadBufferPool {
 public:
  static constexpr size_t kBufferSize = 4096;

  explicit ReadBufferPool(size_t buffers);
  ~ReadBufferPool();
  ReadBufferPool(const ReadBufferPool&) = delete;
  ReadBufferPool& operator=(const ReadBufferPool&) = delete;

  // A buffer of kBufferSize bytes, given back when the last owner lets go;
  // null when every buffer is taken (or the region could not be made).
  std::shared_ptr<uint8_t[]> take();
  // Returns the pages of the buffers given back since the last call.
  void releaseResident();

  // The process's pool; it lives as long as the process, so a buffer may be
  // given back from any thread at any time.
  static ReadBufferPool& shared();

 private:
  void giveBack(uint8_t* buffer);

  uint8_t* region_ = nullptr;
  size_t regionSize_ = 0;
  bool releasesPages_ = false;
  std::mutex mutex_;
  std::vector<uint8_t*> resident_;  // given back, pages still in memory; taken first
  std::vector<uint8_t*> released_;  // given back, pages returned
};

}  // namespace qv
