/*
 * Remembers which empty files came from a lock, and later tells whether such a file is unchanged
 * and the request submits that lock's token. record() stores a snapshot of the file's identity by
 * path, and the query compares it with a fresh one. The mutex guards the map and the queue.
 */
#include "webdav/DAVLockCreatedFiles.h"

#include <sys/stat.h>

namespace qv {

LockCreatedFiles& LockCreatedFiles::shared() {
  // Never destroyed: pool threads may still answer requests at exit.
  static LockCreatedFiles* files = new LockCreatedFiles();
  return *files;
}

bool LockCreatedFiles::emptyFileIdentity(const std::string& path, Identity& identity) {
  struct stat info {};
  // lstat keeps a symbolic link from passing for the file it points to.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != 0) {
    return false;
  }
  identity.device = static_cast<uint64_t>(info.st_dev);
  identity.inode = static_cast<uint64_t>(info.st_ino);
  // Seconds and nanoseconds join in one number: 2 s and 5 ns give 2000000005.
  identity.modifiedNanoseconds =
      static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return true;
}

void LockCreatedFiles::record(const std::string& path, const std::string& token) {
  Identity identity;
  if (!emptyFileIdentity(path, identity)) return;
  std::lock_guard lock(mutex_);
  creations_[path] = Creation{token, identity};
  order_.push_back(path);
  while (order_.size() > kMaxRecords) {
    creations_.erase(order_.front());
    order_.pop_front();
  }
}

bool LockCreatedFiles::isUntouchedCreationOfLock(const std::string& path,
                                                 const IfHeader& conditions) {
  Identity current;
  bool empty = emptyFileIdentity(path, current);
  std::lock_guard lock(mutex_);
  auto it = creations_.find(path);
  if (it == creations_.end()) return false;
  if (!empty || !(it->second.identity == current)) {
    // Written to, replaced or removed since: an ordinary file from now on.
    creations_.erase(it);
    return false;
  }
  // A mismatched token keeps the record, so the lock's holder can still match later.
  return conditions.submitsStateToken(it->second.token);
}

}  // namespace qv
