#include "webdav/DAVLockCreatedFiles.h"

#include "support/FileAttributes.h"

namespace qv {

LockCreatedFiles& LockCreatedFiles::shared() {
  // Never destroyed: pool threads may still answer requests at exit.
  static LockCreatedFiles* files = new LockCreatedFiles();
  return *files;
}

bool LockCreatedFiles::emptyFileIdentity(const std::string& path, Identity& identity) {
  std::optional<FileAttributes> info = fileAttributesAtPath(path, FollowLinks::No);
  if (!info || !info->isFile() || info->size != 0) return false;
  identity.device = info->identity.device;
  identity.inode = info->identity.inode;
  identity.modifiedNanoseconds =
      static_cast<int64_t>(info->modified.tv_sec) * 1000000000 + info->modified.tv_nsec;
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
