#include "responses/HTTPDataResponse.h"

#include <algorithm>

namespace qv {

std::optional<Data> HTTPDataResponse::readDataOfLength(uint64_t length) {
  // A position at or past the end (setOffset does not check) yields nothing
  // rather than a view outside the buffer.
  if (offset_ >= data_.size()) return Data();
  uint64_t n = std::min<uint64_t>(length, data_.size() - offset_);
  Data piece = data_.slice(static_cast<size_t>(offset_), static_cast<size_t>(n));
  offset_ += n;
  return piece;
}

}  // namespace qv
