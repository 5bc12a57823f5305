#include "platform/transport/TlsBuffers.h"

#include <cstring>
#include <vector>

namespace qv {
namespace {

std::vector<std::unique_ptr<uint8_t[]>>& spares() {
  thread_local std::vector<std::unique_ptr<uint8_t[]>> kept;
  return kept;
}

}  // namespace

uint8_t* TlsBuffer::room(size_t wanted) {
  if (!bytes_) {
    auto& kept = spares();
    if (kept.empty()) {
      bytes_.reset(new uint8_t[kSize]);
    } else {
      bytes_ = std::move(kept.back());
      kept.pop_back();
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
  auto& kept = spares();
  if (kept.size() < static_cast<size_t>(kKeptPerThread)) kept.push_back(std::move(bytes_));
  bytes_.reset();
  start_ = end_ = 0;
}

}  // namespace qv
