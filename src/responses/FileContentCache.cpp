#include "responses/FileContentCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "responses/FileReplyHeaders.h"
#include "support/ContentGenerations.h"

namespace qv {
namespace {

// Whether the file's last change lies at least `settleTime` in the past.
bool isSettled(const FileAttributes& info, std::chrono::nanoseconds settleTime) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  auto since = std::chrono::seconds(now.tv_sec - info.changed.tv_sec) +
               std::chrono::nanoseconds(now.tv_nsec - info.changed.tv_nsec);
  return since >= settleTime;
}

struct DescriptorCloser {
  int fd;
  ~DescriptorCloser() { ::close(fd); }
};

// Reads the whole file at `path` into `bytes` (info.size of them). False
// when the file there is no longer the one `info` describes, or shorter.
bool readWholeFile(const std::string& path, const FileAttributes& info, char* bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  DescriptorCloser closer{fd};
  // The file opened must be the one looked up: the name may have been given
  // to another file meanwhile.
  std::optional<FileAttributes> opened = fileAttributesOf(fd);
  if (!opened || !opened->sameVersionAs(info)) return false;
  size_t size = static_cast<size_t>(info.size);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

CachedFilePtr makeCachedFile(std::shared_ptr<std::string> bytes, const FileAttributes& info,
                             std::string contentType) {
  auto file = std::make_shared<CachedFile>();
  file->contents = Data::view(bytes, bytes->data(), bytes->size());
  file->validators = info.validators();
  file->contentType = std::move(contentType);
  file->replyHeaders = fileReplyHeaders(file->validators, file->contentType);
  return file;
}

}  // namespace

std::chrono::nanoseconds FileContentCache::settleTimeFrom(const char* setting) {
  double seconds = setting != nullptr ? std::strtod(setting, nullptr) : 0;
  if (!(seconds >= 0.001 && seconds <= 60)) return std::chrono::seconds(2);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

FileContentCache& FileContentCache::shared() {
  // Files up to 64 KiB, 4 MiB in all. Never destroyed: a pool thread may
  // still be serving.
  static auto* cache = new FileContentCache(
      Limits{64 * 1024, 4 * 1024 * 1024, settleTimeFrom(std::getenv("QUORVALIS_CACHE_SETTLE"))});
  return *cache;
}

CachedFilePtr FileContentCache::find(const std::string& path, const FileAttributes& info) {
  Clock::time_point now = Clock::now();
  CachedFilePtr kept;
  {
    std::lock_guard lock(mutex_);
    expireLocked(now);
    auto entry = entries_.find(path);
    if (entry == entries_.end()) return nullptr;
    if (!entry->second.identity.sameVersionAs(info)) {
      eraseLocked(entry);
      return nullptr;
    }
    recentFirst_.splice(recentFirst_.begin(), recentFirst_, entry->second.age);
    entry->second.usedAt = now;
    if (now - entry->second.readAt < limits_.recheckAfter) return entry->second.file;
    kept = entry->second.file;
  }
  return recheck(path, info, std::move(kept));
}

CachedFilePtr FileContentCache::recheck(const std::string& path, const FileAttributes& info,
                                        CachedFilePtr kept) {
  // At most once a second for each kept file, and no more than what a reply
  // from the file costs: the bytes are read outside the lock, into this
  // thread's buffer, and copied only when they changed.
  Clock::time_point readAt = Clock::now();
  thread_local std::string scratch;
  size_t size = kept->contents.size();
  scratch.resize(size);
  bool read = readWholeFile(path, info, scratch.data());
  bool unchanged = read && std::memcmp(scratch.data(), kept->contents.bytes(), size) == 0;

  std::lock_guard lock(mutex_);
  auto entry = entries_.find(path);
  // Another request rechecked or replaced it meanwhile: load it afresh.
  if (entry == entries_.end() || entry->second.file != kept) return nullptr;
  if (!read) {
    eraseLocked(entry);
    return nullptr;
  }
  entry->second.readAt = readAt;
  if (unchanged) return kept;
  // Same attributes, other bytes: the file's tag must change with them.
  ContentGenerations::shared().recordChange(info);
  entry->second.file =
      makeCachedFile(std::make_shared<std::string>(scratch), info, kept->contentType);
  return entry->second.file;
}

CachedFilePtr FileContentCache::load(const std::string& path, const FileAttributes& info,
                                     std::string contentType) {
  if (!info.isFile() || info.size > limits_.largestFile || info.size > limits_.capacity ||
      !isSettled(info, limits_.settleTime)) {
    return nullptr;
  }
  Clock::time_point readAt = Clock::now();
  size_t size = static_cast<size_t>(info.size);
  auto bytes = std::make_shared<std::string>(size, '\0');
  // Changed or shorter than it was: serve it from the file.
  if (!readWholeFile(path, info, bytes->data())) return nullptr;
  CachedFilePtr file = makeCachedFile(std::move(bytes), info, std::move(contentType));

  std::lock_guard lock(mutex_);
  expireLocked(readAt);
  if (auto old = entries_.find(path); old != entries_.end()) eraseLocked(old);
  while ((bytes_ + size > limits_.capacity || entries_.size() >= limits_.maxEntries) &&
         !recentFirst_.empty()) {
    eraseLocked(entries_.find(recentFirst_.back()));
  }
  if (limits_.maxEntries == 0) return file;
  recentFirst_.push_front(path);
  entries_.emplace(path, Entry{info, file, recentFirst_.begin(), readAt, readAt});
  bytes_ += size;
  return file;
}

size_t FileContentCache::keptBytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void FileContentCache::expireLocked(Clock::time_point now) {
  // The list runs from the most to the least recently used: only its tail
  // can be due.
  while (!recentFirst_.empty()) {
    auto oldest = entries_.find(recentFirst_.back());
    if (now - oldest->second.usedAt < limits_.idleLimit) return;
    eraseLocked(oldest);
  }
}

void FileContentCache::eraseLocked(std::unordered_map<std::string, Entry>::iterator entry) {
  bytes_ -= entry->second.file->contents.size();
  recentFirst_.erase(entry->second.age);
  entries_.erase(entry);
}

}  // namespace qv
