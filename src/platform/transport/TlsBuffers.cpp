#include "platform/transport/TlsBuffers.h"

#include <cstring>
#include <vector>

namespace qv {
namespace {

// Once the thread's spares are destroyed (the thread ends, or the process
// exits while sessions still live), buffers are freed instead of kept.
thread_local bool tSparesGone = false;
struct Spares {
  std::vector<std::unique_ptr<uint8_t[]>> kept;
  ~Spares() { tSparesGone = true; }
};
thread_local Spares tSpares;

}  // namespace

uint8_t* TlsBuffer::room(size_t wanted) {
  if (!bytes_) {
    if (!tSparesGone && !tSpares.kept.empty()) {
      bytes_ = std::move(tSpares.kept.back());
      tSpares.kept.pop_back();
    } else {
      bytes_.reset(new uint8_t[kSize]);
    }
    start_ = end_ = 0;
  }
  if (kSize - end_ < wanted && start_ > 0) {
    std::memmove(bytes_.get(), bytes_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return bytes_.get() + end_;
}

void TlsBuffer::consumed(size_t n) {
  start_ += n;
  if (start_ == end_) release();
}

void TlsBuffer::release() {
  if (!bytes_) return;
  if (!tSparesGone && tSpares.kept.size() < static_cast<size_t>(kKeptPerThread))
    tSpares.kept.push_back(std::move(bytes_));
  bytes_.reset();
  start_ = end_ = 0;
}

}  // namespace qv
