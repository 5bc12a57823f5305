#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "webdav/DAVIfHeader.h"

namespace qv {

// The empty files that LOCK requests on unmapped names created. Clients made
// for lock-null resources (davfs2 among them) lock a new name, then upload
// to it with "If-None-Match: *": for the holder of that lock the name is
// still free as long as the file is the untouched empty one the lock made.
// Bounded: the oldest records go first.
class LockCreatedFiles {
 public:
  static constexpr size_t kMaxRecords = 4096;

  static LockCreatedFiles& shared();

  // `path` was just created empty by the lock whose token is `token`.
  void record(const std::string& path, const std::string& token);
  // Whether `path` is still the empty file a lock created, and `conditions`
  // submit that lock's token.
  bool isUntouchedCreationOfLock(const std::string& path, const IfHeader& conditions);

 private:
  struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t modifiedNanoseconds = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Creation {
    std::string token;
    Identity identity;
  };
  static bool emptyFileIdentity(const std::string& path, Identity& identity);

  std::mutex mutex_;
  std::unordered_map<std::string, Creation> creations_;
  std::deque<std::string> order_;  // paths, oldest first; may name forgotten ones
};

}  // namespace qv
