#pragma once

#include <memory>

#include "responses/FileContentCache.h"
#include "responses/HTTPResponse.h"

namespace qv {

// Serves a stored file from the bytes the file content cache keeps for it,
// with the same header fields as a reply read from the file. The pieces are
// views of the kept bytes: nothing is copied.
class HTTPCachedFileResponse : public HTTPResponse {
 public:
  explicit HTTPCachedFileResponse(CachedFilePtr file) : file_(std::move(file)) {}

  uint64_t contentLength() override { return file_->contents.size(); }
  uint64_t offset() override { return offset_; }
  void setOffset(uint64_t offset) override { offset_ = offset; }
  std::optional<Data> readDataOfLength(uint64_t length) override;
  bool isDone() override { return offset_ >= file_->contents.size(); }
  // "ETag", "Last-Modified" and "Content-Type" when known.
  HeaderFields httpHeaders() override;
  std::optional<FileValidators> validators() override { return file_->validators; }

 private:
  CachedFilePtr file_;
  uint64_t offset_ = 0;
};

}  // namespace qv
