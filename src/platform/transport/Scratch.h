#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qv {

// Received bytes are first read into the thread's scratch buffer, then copied
// into a buffer of their own size: a request head does not cost a buffer of
// the largest size it could have. The same scratch carries file bytes on their
// way from a file to the socket, and bytes a failed file write leaves behind.
constexpr size_t kScratchSize = 64 * 1024;

// One per pool thread; every use ends before the thread serves anything else.
inline uint8_t* threadScratch() {
  thread_local std::unique_ptr<uint8_t[]> scratch(new uint8_t[kScratchSize]);
  return scratch.get();
}

}  // namespace qv
