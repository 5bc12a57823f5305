#include "responses/HTTPCachedFileResponse.h"

#include <algorithm>

#include "responses/FileAttributes.h"

namespace qv {

std::optional<Data> HTTPCachedFileResponse::readDataOfLength(uint64_t length) {
  const Data& contents = file_->contents;
  if (offset_ >= contents.size()) return Data();
  uint64_t n = std::min<uint64_t>(length, contents.size() - offset_);
  Data piece = contents.slice(static_cast<size_t>(offset_), static_cast<size_t>(n));
  offset_ += n;
  return piece;
}

HeaderFields HTTPCachedFileResponse::httpHeaders() {
  return fileReplyHeaders(file_->validators, file_->contentType);
}

}  // namespace qv
