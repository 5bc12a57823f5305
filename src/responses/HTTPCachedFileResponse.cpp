/*
 * Builds a reply's header fields from the cached file's validators and content type.
 */
#include "responses/HTTPCachedFileResponse.h"

#include "responses/FileAttributes.h"

namespace qv {

HeaderFields HTTPCachedFileResponse::httpHeaders() {
  return fileReplyHeaders(file_->validators, file_->contentType);
}

}  // namespace qv
