#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "support/EntityTag.h"

namespace qv {

enum class FileKind { File, Folder, Link, Other };

// Whether a look at a path that ends in a symbolic link sees the link's
// target (as opening it would) or the link itself (as renaming it would).
enum class FollowLinks : bool { No, Yes };

// Which item a path holds, whatever its name: device and inode.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What one look at an item tells. The server looks at items through the
// functions below and nowhere else (no stat, lstat, fstat or statx of its
// own), so each question (does it exist, is it a folder, is it still the
// same file) is asked one way.
struct FileAttributes {
  FileKind kind = FileKind::Other;
  uint64_t size = 0;
  FileIdentity identity;
  uid_t owner = 0;
  mode_t permissions = 0;  // the mode without its kind: 07777 at most
  timespec modified{};
  timespec changed{};
  std::optional<time_t> created;  // where the file system records it

  bool isFile() const { return kind == FileKind::File; }
  bool isFolder() const { return kind == FileKind::Folder; }
  bool isLink() const { return kind == FileKind::Link; }
  // The same item with the same size and times: nothing a look can see has
  // changed it since.
  bool sameVersionAs(const FileAttributes& other) const;
  // The validators a reply announces for the file as it is now.
  FileValidators validators() const;
};

// Absent when nothing is at path (with FollowLinks::Yes, also for a dangling
// link); errno then tells why.
std::optional<FileAttributes> fileAttributesAtPath(const std::string& path,
                                                   FollowLinks follow = FollowLinks::Yes);
// The item `name` in the open folder `folder`.
std::optional<FileAttributes> fileAttributesIn(int folder, const char* name, FollowLinks follow);
// The item an open descriptor refers to.
std::optional<FileAttributes> fileAttributesOf(int descriptor);

}  // namespace qv
