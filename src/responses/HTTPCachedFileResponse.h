#pragma once

#include <memory>

#include "responses/FileContentCache.h"
#include "responses/HTTPDataResponse.h"

namespace qv {

// Serves a stored file from the bytes the file content cache keeps for it,
// with the same header fields as a reply read from the file. The pieces are
// views of the kept bytes: nothing is copied.
class HTTPCachedFileResponse : public HTTPDataResponse {
 public:
  explicit HTTPCachedFileResponse(CachedFilePtr file)
      : HTTPDataResponse(file->contents), file_(std::move(file)) {}

  // fileReplyHeaders: the validators, "Content-Type" when known, the sandbox.
  const HeaderFields& httpHeaders() override { return file_->replyHeaders; }
  const FileValidators* validators() override { return &file_->validators; }

 private:
  CachedFilePtr file_;
};

}  // namespace qv
