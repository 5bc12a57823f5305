#include "webdav/DAVFileOps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/FileHandle.h"
#include "platform/Log.h"
#include "platform/Uuid.h"
#include "webdav/DAVPath.h"
#include "webdav/DAVTemporaryItems.h"

namespace {
constexpr qv::LogLevel kLogLevel = qv::LogLevel::Warn;
constexpr int kLogContext = qv::kLogContextServer;
}  // namespace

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
void discard(const std::string& path) {
  int saved = errno;
  if (itemExistsNoFollow(path)) removeItem(path);
  errno = saved;
}

bool copyTree(const std::string& source, const std::string& destination, bool withMembers) {
  std::error_code error;
  fs::file_status status = fs::symlink_status(source, error);
  if (!succeeded(error)) return false;
  if (fs::is_symlink(status)) {
    fs::copy_symlink(source, destination, error);
  } else if (fs::is_directory(status) && !withMembers) {
    fs::create_directory(destination, source, error);
  } else if (fs::is_directory(status)) {
    fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
             error);
  } else {
    fs::copy_file(source, destination, error);
  }
  return succeeded(error);
}

bool renameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: test, then rename. Every caller runs on
  // the one connection queue, so no request of this server slips in between.
  if (itemExistsNoFollow(to)) {
    errno = EEXIST;
    return false;
  }
  return std::rename(from.c_str(), to.c_str()) == 0;
}

void removeReplacedItem(const std::string& path) {
  if (!removeItem(path)) {
    QV_LOG_WARN("DAVFileOps: Unable to remove replaced item \"{}\" (errno {})", path, errno);
  }
}

// Puts the item at `newItem` (beside the destination) in the destination's
// place and removes what was there. On failure both stay as they were.
bool replaceItem(const std::string& newItem, const std::string& destination) {
  if (renameat2(AT_FDCWD, newItem.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) == 0) {
    removeReplacedItem(newItem);  // now holds the old item
    return true;
  }
  if (errno == ENOENT && !itemExistsNoFollow(destination)) {
    return renameNoReplace(newItem, destination);  // the old item went away meanwhile
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system that cannot exchange two names: park the old item under a
  // hidden name, rename the new one into place, and restore the old one if
  // that fails.
  std::string parked = siblingTemporaryPath(destination);
  if (std::rename(destination.c_str(), parked.c_str()) != 0) return false;
  if (std::rename(newItem.c_str(), destination.c_str()) != 0) {
    int saved = errno;
    std::rename(parked.c_str(), destination.c_str());
    errno = saved;
    return false;
  }
  removeReplacedItem(parked);
  return true;
}

std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

bool itemExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

bool itemExistsNoFollow(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

bool isFolder(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string siblingTemporaryPath(const std::string& destination) {
  std::string folder = parentPath(withoutTrailingSeparators(destination));
  // The prefix of the server's own items: hidden from clients, and removed
  // at the next start if a killed run leaves it behind.
  std::string name = std::string(kServerTemporaryPrefix) + uuidString() + ".tmp";
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return folder == "/" ? "/" + name : folder + "/" + name;
}

bool writeFileAtomically(const std::string& path, const Data& data) {
  std::string temporary = siblingTemporaryPath(path);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = writeAllBytes(fd, data.bytes(), data.size());
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
  if (ok) saved = errno;
  ::unlink(temporary.c_str());
  errno = saved;
  return false;
}

bool moveFileIntoPlace(const std::string& source, const std::string& destination) {
  if (std::rename(source.c_str(), destination.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  // Another file system: copy beside the destination, so that the destination
  // is still replaced in one step.
  std::string temporary = siblingTemporaryPath(destination);
  std::error_code error;
  fs::copy_file(source, temporary, error);
  if (!succeeded(error) || std::rename(temporary.c_str(), destination.c_str()) != 0) {
    discard(temporary);
    return false;
  }
  ::unlink(source.c_str());
  return true;
}

bool copyItem(const std::string& source, const std::string& destination, bool replace,
              bool withMembers) {
  std::string temporary = siblingTemporaryPath(destination);
  if (!copyTree(source, temporary, withMembers)) {
    discard(temporary);
    return false;
  }
  bool placed =
      replace ? replaceItem(temporary, destination) : renameNoReplace(temporary, destination);
  if (!placed) discard(temporary);
  return placed;
}

bool moveItem(const std::string& source, const std::string& destination, bool replace) {
  if (!replace) {
    if (renameNoReplace(source, destination)) return true;
  } else {
    std::string temporary = siblingTemporaryPath(destination);
    if (std::rename(source.c_str(), temporary.c_str()) == 0) {
      if (replaceItem(temporary, destination)) return true;
      int saved = errno;
      std::rename(temporary.c_str(), source.c_str());
      errno = saved;
      return false;
    }
  }
  if (errno != EXDEV) return false;
  return copyItem(source, destination, replace) && removeItem(source);
}

bool removeItem(const std::string& path) {
  std::string target = withoutTrailingSeparators(path);
  struct stat info;
  if (::lstat(target.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode)) return ::unlink(target.c_str()) == 0;
  std::error_code error;
  fs::remove_all(target, error);
  return succeeded(error);
}

}  // namespace qv
