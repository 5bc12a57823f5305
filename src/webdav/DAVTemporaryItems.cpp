#include "webdav/DAVTemporaryItems.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/Log.h"
#include "support/FileAttributes.h"
#include "webdav/RunJournal.h"

#define QV_LOG_LEVEL Warn

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRunPrefix = "run-";
constexpr const char* kLockName = ".lock";
constexpr const char* kJournalName = "journal";
// A run locks its lock file under this name and only then gives it the
// lock's name: a lock file nobody holds belongs to a run that has ended,
// however young it is (a server restarted at once after a kill).
constexpr const char* kPendingLockName = ".lock-new";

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
  std::optional<FileAttributes> info = fileAttributesAtPath(path, FollowLinks::No);
  if (!info || !info->isFolder() || info->owner != ::geteuid()) return false;
  if ((info->permissions & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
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

std::chrono::seconds ageOf(const FileAttributes& info) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto modified = std::chrono::seconds(info.modified.tv_sec);
  return std::chrono::duration_cast<std::chrono::seconds>(now) - modified;
}

// Whether the run that owns the body folder `path` has ended: nobody holds
// its lock. A folder still without one is given a minute to get it.
bool runHasEnded(const std::string& path) {
  std::string lockPath = path + "/" + kLockName;
  int fd = ::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    std::optional<FileAttributes> info = fileAttributesAtPath(path, FollowLinks::No);
    return info && ageOf(*info) > std::chrono::minutes(1);
  }
  bool ended = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return ended;
}

// A body folder of this run, and the descriptor that holds its lock.
struct BodyFolder {
  std::string temporaryDirectory;
  std::string path;
  int lockFd = -1;
  int journalFd = -1;
};

int openJournal(const std::string& folder) {
  std::string path = folder + "/" + kJournalName;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) QV_LOG_ERROR("Cannot write the journal \"{}\" (errno {})", path, errno);
  return fd;
}

// Makes a fresh folder from `pattern` (ending in XXXXXX) and takes its lock,
// held while the folder is in use and released however the process ends.
bool makeLockedRunFolder(std::string pattern, BodyFolder& folder) {
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  folder.path = pattern;
  std::string pendingPath = pattern + "/" + kPendingLockName;
  std::string lockPath = pattern + "/" + kLockName;
  folder.lockFd =
      ::open(pendingPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (folder.lockFd >= 0 && (::flock(folder.lockFd, LOCK_EX) != 0 ||
                             ::rename(pendingPath.c_str(), lockPath.c_str()) != 0)) {
    ::close(folder.lockFd);
    folder.lockFd = -1;
  }
  // The journal is opened with the folder, so a run holds the same
  // descriptors from its start whether or not it has built anything yet.
  if (folder.lockFd >= 0) folder.journalFd = openJournal(pattern);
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

std::string readJournal(const std::string& runFolder) {
  std::string text;
  int fd = ::open((runFolder + "/" + kJournalName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[65536];
  ssize_t count;
  while ((count = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(count));
  ::close(fd);
  return text;
}

// Whether an item that was never identified may go: it was made a moment
// before its run ended, so it is still empty (a fresh file, a folder, a link).
bool isEmptyItem(const std::string& path, const FileAttributes& info) {
  if (info.isFile()) return info.size == 0;
  if (info.isLink()) return true;
  if (!info.isFolder()) return false;
  std::error_code error;
  return fs::is_empty(path, error) && !error;
}

void removeUnfinishedItem(const RunJournal::Entry& entry) {
  std::optional<FileAttributes> info = fileAttributesAtPath(entry.path, FollowLinks::No);
  if (!info) return;  // renamed into place or removed
  bool recorded = false;
  for (const FileIdentity& identity : entry.identities) recorded |= identity == info->identity;
  if (entry.identities.empty() ? !isEmptyItem(entry.path, *info) : !recorded) {
    QV_LOG_WARN("Left \"{}\" alone: not the item an earlier run was building there", entry.path);
    return;
  }
  std::error_code error;
  if (info->isFolder()) {
    fs::remove_all(entry.path, error);
  } else if (::unlink(entry.path.c_str()) != 0) {
    error = std::error_code(errno, std::generic_category());
  }
  if (error) {
    QV_LOG_ERROR("Could not remove \"{}\", left unfinished by an earlier run: {}", entry.path,
                 error.message());
  } else {
    QV_LOG_WARN("Removed \"{}\", left unfinished by an earlier run", entry.path);
  }
}

// Removes an ended run's folder, after the items its journal leaves
// unfinished.
void removeEndedRun(const fs::path& runFolder) {
  for (const RunJournal::Entry& entry : RunJournal::unfinishedEntries(readJournal(runFolder)))
    removeUnfinishedItem(entry);
  std::error_code ignored;
  fs::remove_all(runFolder, ignored);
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
    std::optional<FileAttributes> info = fileAttributesAtPath(path, FollowLinks::No);
    bool isRun = name.starts_with(kRunPrefix) && info && info->isFolder();
    if (isRun && !runHasEnded(path)) continue;
    removeEndedRun(entry.path());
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
    removeEndedRun(entry.path());
  }
}

void removeEndedRuns() {
  std::string ours = requestBodyFolder();
  removeEndedRunsInServerFolder(ours);
  removeEndedFallbackRuns(ours);
}

}  // namespace

bool isServerTemporaryName(std::string_view name) {
  return name.starts_with(kServerTemporaryPrefix);
}

namespace {

std::mutex& bodyFolderMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// This run's folder, made again when the temporary directory changes (tests
// point TMPDIR elsewhere) or the folder has gone. Called with the mutex held.
BodyFolder& currentBodyFolder() {
  // Never destroyed: a connection may still store a body while the process
  // exits.
  static BodyFolder* current = new BodyFolder;
  std::string temporary = temporaryDirectory();
  if (current->path.empty() || current->temporaryDirectory != temporary ||
      !fileAttributesAtPath(current->path)) {
    if (current->lockFd >= 0) ::close(current->lockFd);
    if (current->journalFd >= 0) ::close(current->journalFd);
    *current = makeRequestBodyFolder(temporary);
  }
  return *current;
}

}  // namespace

std::string requestBodyFolder() {
  std::lock_guard lock(bodyFolderMutex());
  return currentBodyFolder().path;
}

void appendToRunJournal(std::string_view line) {
  std::lock_guard lock(bodyFolderMutex());
  BodyFolder& folder = currentBodyFolder();
  if (folder.lockFd < 0) return;
  if (folder.journalFd < 0) folder.journalFd = openJournal(folder.path);
  if (folder.journalFd < 0) return;
  // One write per line, no fsync: the page cache keeps it across a SIGKILL;
  // only a power loss could lose it.
  int saved = errno;
  if (::write(folder.journalFd, line.data(), line.size()) < 0) {
    QV_LOG_ERROR("Cannot write the journal of this run (errno {})", errno);
  }
  errno = saved;
}

void removeLeftoversOfEarlierRuns() {
  removeEndedRuns();
}

}  // namespace qv
