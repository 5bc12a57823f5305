#pragma once

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <string>

namespace qv {

// The validators of a file as the server announces them (RFC 9110 8.8).
struct FileValidators {
  std::string entityTag;    // strong, quoted: "\"<dev>-<ino>-<size>-<mtime ns>\"" in hexadecimal
  time_t lastModified = 0;  // whole seconds, for the date conditions
  std::string lastModifiedText;  // IMF-fixdate of lastModified
};

// Strong entity tag of a file: its identity (device, inode), size and
// modification time in nanoseconds, so any replacement or rewrite changes it.
std::string entityTagForStat(const struct stat& info);

FileValidators validatorsForStat(const struct stat& info);

// The validators of the item at path, following symbolic links; absent when
// nothing (or a dangling link) is there.
std::optional<FileValidators> validatorsForPath(const std::string& path);

}  // namespace qv
