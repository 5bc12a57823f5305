#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qv {

// Room for the records of a TLS session on their way to or from the socket:
// many records go in one system call. A session holds such a buffer only
// while bytes wait in it, so an idle connection holds none; a freed one is
// kept for the next session of the same thread (at most kKeptPerThread), so a
// stream of records does not cost an allocation and page faults per call.
class TlsBuffer {
 public:
  // A 512 KiB piece of a reply, as records with their headers and tags.
  static constexpr size_t kRecordRoom = 16384 + 512;
  static constexpr size_t kSize = 32 * kRecordRoom;
  static constexpr int kKeptPerThread = 2;

  TlsBuffer() = default;
  ~TlsBuffer() { release(); }
  TlsBuffer(const TlsBuffer&) = delete;
  TlsBuffer& operator=(const TlsBuffer&) = delete;

  // The bytes waiting, from start() on.
  size_t size() const { return end_ - start_; }
  bool empty() const { return end_ == start_; }
  const uint8_t* start() const { return bytes_.get() + start_; }
  // Room after the waiting bytes (which move to the front first when that
  // gives `wanted` bytes of room); the buffer is taken from the thread's
  // spares when none is held.
  uint8_t* room(size_t wanted);
  size_t roomSize() const { return bytes_ ? kSize - end_ : kSize; }
  void added(size_t n) { end_ += n; }
  // Drops the first `n` waiting bytes; once none wait the buffer goes back.
  void consumed(size_t n);
  // Gives the buffer back to the thread's spares, with whatever waits in it.
  void release();

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace qv
