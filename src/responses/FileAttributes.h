#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/EntityTag.h"
#include "support/HeaderFields.h"

namespace qv {

// What a file response learns about its file when it is created. Both file
// responses look at a path the same way, through symbolic links, so a link
// to a file is served with its target's length and bytes.
struct FileAttributes {
  uint64_t size = 0;
  FileValidators validators;
};

// Absent when nothing (or a dangling link) is at path.
std::optional<FileAttributes> fileAttributesAtPath(const std::string& path);

// "ETag", "Last-Modified", "Content-Type" when known, and the fields that
// keep a served file from acting as a page of the share.
HeaderFields fileReplyHeaders(const FileValidators& validators, const std::string& contentType);

}  // namespace qv
