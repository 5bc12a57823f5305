#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace qv {

// The validators of a file as the server announces them (RFC 9110 8.8).
struct FileValidators {
  // Strong, quoted, in hexadecimal: "\"<dev>-<ino>-<size>-<mtime ns>-<ctime ns>\"", with
  // "-g<generation>" before the closing quote once the bytes changed unseen
  // by those attributes (ContentGenerations).
  std::string entityTag;
  time_t lastModified = 0;       // whole seconds, for the date conditions
  std::string lastModifiedText;  // IMF-fixdate of lastModified
  // Whole seconds of the last change of any kind (the change time). A write
  // that puts the old modification time back leaves lastModified as it was,
  // so a date names these bytes only while this is no later than it.
  time_t lastChanged = 0;
};

struct FileAttributes;

// Strong entity tag of a file: its identity (device, inode), size, and its
// modification and change times in nanoseconds, so any replacement or
// rewrite changes it, also one that puts the old modification time back
// (as "touch -r", "cp -p", "rsync -t" and tar do): the change time is the
// system's own and every write moves it.
std::string entityTagFor(const FileAttributes& attributes);

// The validators of the item at path, following symbolic links; absent when
// nothing (or a dangling link) is there.
std::optional<FileValidators> validatorsForPath(const std::string& path);

}  // namespace qv
