#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "support/FileAttributes.h"

namespace qv {

// Files whose bytes were seen to change while every attribute an entity tag
// is made of stayed the same: writes through a shared mapping touch no
// timestamp while the written pages are still dirty. Each such change gets a
// generation of its own, which the file's entity tag carries from then on,
// so a client holding the tag of the old bytes is never told they are still
// current. A record lasts while the file keeps those attributes; any other
// change gives the file a new tag anyway.
class ContentGenerations {
 public:
  explicit ContentGenerations(size_t capacity) : capacity_(capacity) {}

  static ContentGenerations& shared();

  // 0 unless a change was recorded for the file `attributes` describes, with
  // exactly these attributes.
  uint64_t generationOf(const FileAttributes& attributes) const;
  // Records that the bytes of the file `attributes` describes changed with
  // no change of these attributes.
  void recordChange(const FileAttributes& attributes);

 private:
  struct IdentityHash {
    size_t operator()(const FileIdentity& id) const {
      return std::hash<uint64_t>()(id.inode * 31 + id.device);
    }
  };
  struct Record {
    FileAttributes attributes;
    uint64_t generation;
  };

  const size_t capacity_;
  // Nothing recorded yet, the usual case: no lock taken for a tag.
  std::atomic<bool> any_{false};
  mutable std::mutex mutex_;
  std::unordered_map<FileIdentity, Record, IdentityHash> records_;
  // Unique across the process's files, so a tag never comes back.
  uint64_t lastGeneration_ = 0;
};

}  // namespace qv
