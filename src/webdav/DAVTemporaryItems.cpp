#include "webdav/DAVTemporaryItems.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/Log.h"

namespace {
constexpr qv::LogLevel kLogLevel = qv::LogLevel::Warn;
constexpr int kLogContext = qv::kLogContextServer;
}  // namespace

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRunPrefix = "run-";
constexpr const char* kLockName = ".lock";
// A run takes its lock a moment after creating its folder: a younger lock
// file that nobody holds may be one about to be taken.
constexpr std::chrono::seconds kLockGrace{5};

std::string temporaryDirectory() {
  std::error_code error;
  fs::path folder = fs::temp_directory_path(error);
  return error ? std::string("/tmp") : folder.string();
}

std::string serverFolderPath() {
  return temporaryDirectory() + "/quorvalis-" + std::to_string(::geteuid());
}

// Whether `path` is a real folder (not a symbolic link) that this user owns
// and nobody else may enter; a folder of ours with looser modes is tightened.
bool isPrivateFolderOfOurs(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
    return false;
  if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

// <tmp>/quorvalis-<uid>, created when missing; absent when the path is taken
// by something that is not a private folder of ours.
std::optional<std::string> serverFolder() {
  std::string path = serverFolderPath();
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!isPrivateFolderOfOurs(path)) return std::nullopt;
  return path;
}

std::chrono::seconds ageOf(const struct stat& info) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto modified = std::chrono::seconds(info.st_mtim.tv_sec);
  return std::chrono::duration_cast<std::chrono::seconds>(now) - modified;
}

// Whether the run that owns the body folder `path` has ended: nobody holds
// its lock (and the lock file is not brand new).
bool runHasEnded(const std::string& path) {
  std::string lockPath = path + "/" + kLockName;
  int fd = ::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && ageOf(info) > std::chrono::minutes(1);
  }
  struct stat info;
  bool ended =
      ::fstat(fd, &info) == 0 && ageOf(info) > kLockGrace && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return ended;
}

// A body folder of this run, and the descriptor that holds its lock.
struct BodyFolder {
  std::string temporaryDirectory;
  std::string path;
  int lockFd = -1;
};

// Makes a fresh folder from `pattern` (ending in XXXXXX) and takes its lock,
// held while the folder is in use and released however the process ends.
bool makeLockedRunFolder(std::string pattern, BodyFolder& folder) {
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  folder.path = pattern;
  std::string lockPath = pattern + "/" + kLockName;
  folder.lockFd =
      ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (folder.lockFd >= 0) ::flock(folder.lockFd, LOCK_EX);
  return true;
}

BodyFolder makeRequestBodyFolder(const std::string& temporary) {
  BodyFolder folder{temporary, temporary};
  std::optional<std::string> base = serverFolder();
  if (!base) {
    // Someone else holds the name: never write bodies there. A folder of
    // our own with a random name beside it still keeps them private.
    QV_LOG_ERROR("Temporary folder \"{}\" is not a private folder of this user; using another",
                 serverFolderPath());
    makeLockedRunFolder(serverFolderPath() + "-XXXXXX", folder);
    return folder;
  }
  if (!makeLockedRunFolder(*base + "/" + std::string(kRunPrefix) + "XXXXXX", folder)) {
    folder.path = *base;
  }
  return folder;
}

// The folders of ended runs inside our own server folder, and anything else
// left there.
void removeEndedRunsInServerFolder(const std::string& ours) {
  std::optional<std::string> base = serverFolder();
  if (!base) return;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(*base, error)) {
    std::string path = entry.path().string();
    if (path == ours) continue;
    std::string name = entry.path().filename().string();
    bool isRun =
        name.starts_with(kRunPrefix) && entry.is_directory(error) && !entry.is_symlink(error);
    if (isRun && !runHasEnded(path)) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

// The folders "quorvalis-<uid>-XXXXXX" that runs made beside a server folder
// name someone else held: only private folders of ours whose run has ended.
void removeEndedFallbackRuns(const std::string& ours) {
  fs::path prefixPath = serverFolderPath() + "-";
  std::string prefix = prefixPath.filename().string();
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(prefixPath.parent_path(), error)) {
    std::string path = entry.path().string();
    std::string name = entry.path().filename().string();
    if (path == ours || !name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
    if (!isPrivateFolderOfOurs(path) || !runHasEnded(path)) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

void removeEndedRuns() {
  std::string ours = requestBodyFolder();
  removeEndedRunsInServerFolder(ours);
  removeEndedFallbackRuns(ours);
}

void removeOldTemporaryItems(const std::string& documentRoot, std::chrono::seconds minimumAge) {
  std::error_code error;
  fs::recursive_directory_iterator it(documentRoot, fs::directory_options::skip_permission_denied,
                                      error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (!isServerTemporaryName(it->path().filename().string())) continue;
    // Not below it either: a temporary item is removed whole or kept whole.
    it.disable_recursion_pending();
    struct stat info;
    if (::lstat(it->path().c_str(), &info) != 0 || ageOf(info) < minimumAge) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace

bool isServerTemporaryName(std::string_view name) {
  return name.starts_with(kServerTemporaryPrefix);
}

bool hasServerTemporaryComponent(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (isServerTemporaryName(path.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

std::string requestBodyFolder() {
  // Never destroyed: a connection may still store a body while the process
  // exits. Made again when the temporary directory changes (tests point
  // TMPDIR elsewhere) or the folder has gone.
  static std::mutex* mutex = new std::mutex;
  static BodyFolder* current = new BodyFolder;
  std::lock_guard lock(*mutex);
  std::string temporary = temporaryDirectory();
  struct stat info;
  if (current->path.empty() || current->temporaryDirectory != temporary ||
      ::stat(current->path.c_str(), &info) != 0) {
    if (current->lockFd >= 0) ::close(current->lockFd);
    *current = makeRequestBodyFolder(temporary);
  }
  return current->path;
}

void removeLeftoversOfEarlierRuns(const std::string& documentRoot,
                                  std::chrono::seconds minimumAge) {
  removeEndedRuns();
  removeOldTemporaryItems(documentRoot, minimumAge);
}

}  // namespace qv
