#pragma once

#include <string>

#include "support/EntityTag.h"
#include "support/HeaderFields.h"

namespace qv {

// "ETag", "Last-Modified", "Content-Type" when known, and the fields that
// keep a served file from acting as a page of the share.
HeaderFields fileReplyHeaders(const FileValidators& validators, const std::string& contentType);

}  // namespace qv
