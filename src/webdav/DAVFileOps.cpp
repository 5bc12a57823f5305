#include "webdav/DAVFileOps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/FileHandle.h"
#include "platform/Log.h"
#include "platform/Uuid.h"
#include "support/FileAttributes.h"
#include "support/Path.h"
#include "support/Text.h"
#include "webdav/DAVTemporaryItems.h"
#include "webdav/DeadProperties.h"

#define QV_LOG_LEVEL Warn

namespace qv {
namespace fs = std::filesystem;

namespace {

// Runs a std::filesystem step and reports its failure through errno.
bool succeeded(const std::error_code& error) {
  if (!error) return true;
  errno = error.value();
  return false;
}

// Removes a leftover after a failed step without disturbing the errno that
// describes the failure.
void discard(const JournaledItem& item) {
  int saved = errno;
  if (itemExistsNoFollow(item.path())) removeItem(item.path());
  errno = saved;
}

// Every rename is the one system call renameat2, the flags saying whether it
// may replace, must not, or exchanges (the C library would make a plain
// rename another call), so that a test can stop the server at each step.
bool renameWithFlags(const std::string& from, const std::string& to, unsigned flags) {
  return ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0;
}

bool renameReplacing(const std::string& from, const std::string& to) {
  if (renameWithFlags(from, to, 0)) return true;
  if (errno != ENOSYS) return false;
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool renameNoReplace(const std::string& from, const std::string& to) {
  if (renameWithFlags(from, to, RENAME_NOREPLACE)) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: test, then rename. A request of this
  // server that slips in between is one that raced this one anyway.
  if (itemExistsNoFollow(to)) {
    errno = EEXIST;
    return false;
  }
  return renameReplacing(from, to);
}

void removeReplacedItem(const JournaledItem& item) {
  if (!removeItem(item.path())) {
    QV_LOG_WARN("DAVFileOps: Unable to remove replaced item \"{}\" (errno {})", item.path(), errno);
  }
}

// Builds a copy of `source` at `item`, recording what it made before filling
// it: a run killed midway leaves at most an empty item it did not record.
bool buildCopy(const std::string& source, JournaledItem& item, bool withMembers) {
  std::optional<FileAttributes> info = fileAttributesAtPath(source, FollowLinks::No);
  if (!info) return false;
  const std::string& target = item.path();
  std::error_code error;
  if (info->isLink()) {
    fs::copy_symlink(source, target, error);
    if (!error) item.identifyPath();
    return succeeded(error);
  }
  if (info->isFolder()) {
    fs::create_directory(target, source, error);
    if (!succeeded(error)) return false;
    item.identifyPath();
    if (withMembers)
      fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
               error);
    if (!succeeded(error)) return false;
    DeadProperties::copyAll(source, target, withMembers);
    return true;
  }
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  item.identifyDescriptor(fd);
  ::close(fd);
  // Into the file just made (the same inode): its bytes and its modes.
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
  if (!succeeded(error)) return false;
  DeadProperties::copyAll(source, target, false);
  return true;
}

// Parks the item at `destination` (described by `old`) under a temporary
// name, renames `from` into its place, and removes it; on failure the old
// item goes back. For steps that cannot replace in one rename: a folder, or
// a file system without exchange. Between the two renames the destination's
// name is free, but whatever `from` holds keeps its own name until it takes
// the destination's.
bool replaceByParking(const std::string& from, const std::string& destination,
                      const FileAttributes& old) {
  JournaledItem parked = siblingTemporaryItem(destination);
  parked.identify(old);
  if (!renameNoReplace(destination, parked.path())) return false;
  if (!renameNoReplace(from, destination)) {
    int saved = errno;
    if (renameNoReplace(parked.path(), destination)) {
      // Back in place.
    } else if (errno == EEXIST) {
      removeReplacedItem(parked);  // another request has replaced it meanwhile
    } else {
      // Not the user's to lose: left visible where it is, and not removed later.
      QV_LOG_ERROR("DAVFileOps: Could not put \"{}\" back; it is at \"{}\"", destination,
                   parked.path());
      parked.finish();
    }
    errno = saved;
    return false;
  }
  removeReplacedItem(parked);
  return true;
}

// Puts the item built at `newItem` in the destination's place and removes
// what was there. On failure both stay as they were.
bool replaceItem(JournaledItem& newItem, const std::string& destination) {
  std::optional<FileAttributes> old = fileAttributesAtPath(destination, FollowLinks::No);
  if (!old) {
    if (errno != ENOENT) return false;
    return renameNoReplace(newItem.path(), destination);  // the old item went away meanwhile
  }
  // After the exchange the temporary name holds the old item: recorded
  // first, so that a run killed right after it removes that one too.
  newItem.identify(*old);
  if (renameWithFlags(newItem.path(), destination, RENAME_EXCHANGE)) {
    removeReplacedItem(newItem);  // now the old item
    return true;
  }
  if (errno == ENOENT && !itemExistsNoFollow(destination)) {
    return renameNoReplace(newItem.path(), destination);
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  std::optional<FileAttributes> made = fileAttributesAtPath(newItem.path(), FollowLinks::No);
  if (!made) return false;
  // No exchange here: a file replaces a file in one rename.
  if (!made->isFolder() && !old->isFolder()) return renameReplacing(newItem.path(), destination);
  return replaceByParking(newItem.path(), destination, *old);
}

// Sets the modification time alone; the access time stays.
bool setModificationTime(int fd, const std::string& path, const timespec& modified) {
  const timespec times[2] = {{0, UTIME_OMIT}, modified};
  if (fd >= 0) return ::futimens(fd, times) == 0;
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

bool itemExists(const std::string& path) {
  return fileAttributesAtPath(path).has_value();
}

bool itemExistsNoFollow(const std::string& path) {
  return fileAttributesAtPath(path, FollowLinks::No).has_value();
}

bool isFolder(const std::string& path) {
  std::optional<FileAttributes> attributes = fileAttributesAtPath(path);
  return attributes && attributes->isFolder();
}

JournaledItem siblingTemporaryItem(const std::string& destination) {
  std::string folder = parentPath(withoutTrailingSeparators(destination));
  std::string name = asciiLowercased(std::string(kServerTemporaryPrefix) + uuidString() + ".tmp");
  return JournaledItem(folder == "/" ? "/" + name : folder + "/" + name);
}

bool writeFileAtomically(const std::string& path, const Data& data,
                         const std::optional<timespec>& modified) {
  JournaledItem temporary = siblingTemporaryItem(path);
  int fd = ::open(temporary.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  temporary.identifyDescriptor(fd);
  bool ok = writeAllBytes(fd, data.bytes(), data.size());
  if (ok && modified) ok = setModificationTime(fd, temporary.path(), *modified);
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok) DeadProperties::carryOver(path, temporary.path());
  if (ok && renameReplacing(temporary.path(), path)) return true;
  if (ok) saved = errno;
  ::unlink(temporary.path().c_str());
  errno = saved;
  return false;
}

bool moveFileIntoPlace(const std::string& source, const std::string& destination,
                       const std::optional<timespec>& modified) {
  if (modified && !setModificationTime(-1, source, *modified)) return false;
  DeadProperties::carryOver(destination, source);
  if (renameReplacing(source, destination)) return true;
  if (errno != EXDEV) return false;
  // Another file system: copy beside the destination, so that the destination
  // is still replaced in one step.
  JournaledItem temporary = siblingTemporaryItem(destination);
  if (!buildCopy(source, temporary, false) ||
      (modified && !setModificationTime(-1, temporary.path(), *modified)) ||
      !renameReplacing(temporary.path(), destination)) {
    discard(temporary);
    return false;
  }
  ::unlink(source.c_str());
  return true;
}

bool copyItem(const std::string& source, const std::string& destination, bool replace,
              bool withMembers) {
  JournaledItem temporary = siblingTemporaryItem(destination);
  if (!buildCopy(source, temporary, withMembers)) {
    discard(temporary);
    return false;
  }
  bool placed = replace ? replaceItem(temporary, destination)
                        : renameNoReplace(temporary.path(), destination);
  if (!placed) discard(temporary);
  return placed;
}

bool moveItem(const std::string& source, const std::string& destination, bool replace) {
  std::optional<FileAttributes> old;
  if (replace) old = fileAttributesAtPath(destination, FollowLinks::No);
  if (!old) {
    if (renameNoReplace(source, destination)) return true;
  } else {
    std::optional<FileAttributes> moving = fileAttributesAtPath(source, FollowLinks::No);
    if (!moving) return false;
    // The source keeps its own name until it takes the destination's: a
    // file replaces a file in one rename; a folder (or a file over a folder,
    // a folder over a file) goes in once the old item is parked.
    if (!moving->isFolder() && !old->isFolder()) {
      if (renameReplacing(source, destination)) return true;
    } else if (replaceByParking(source, destination, *old)) {
      return true;
    }
  }
  if (errno != EXDEV) return false;
  return copyItem(source, destination, replace) && removeItem(source);
}

bool removeItem(const std::string& path) {
  std::string target = withoutTrailingSeparators(path);
  std::optional<FileAttributes> info = fileAttributesAtPath(target, FollowLinks::No);
  if (!info) return false;
  if (!info->isFolder()) return ::unlink(target.c_str()) == 0;
  std::error_code error;
  fs::remove_all(target, error);
  return succeeded(error);
}

}  // namespace qv
