#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/Data.h"
#include "support/EntityTag.h"
#include "support/FileAttributes.h"
#include "support/HeaderFields.h"

namespace qv {

// A small stored file as a reply serves it: its bytes, its validators, its
// media type and the header fields they make, written once for every reply.
struct CachedFile {
  Data contents;
  FileValidators validators;
  std::string contentType;
  HeaderFields replyHeaders;
};
using CachedFilePtr = std::shared_ptr<const CachedFile>;

// Keeps the bytes of small files that are asked for again and again, so a
// download of one costs a lookup of its attributes and no open, read and
// close. An entry is used only while the file's identity, size, modification
// and change times are still those it was read with. A file is kept only once
// it has been left unchanged for a while: a file rewritten twice within the
// file system's clock tick could otherwise keep the same times with other
// bytes. Least recently used entries go first when the cache is full.
//
// Attributes do not show every change: writes through a shared mapping move
// no timestamp while the written pages are still dirty. So an entry's bytes
// are read again, and compared, once they were last read longer ago than
// `recheckAfter`: no reply carries bytes older than that. Bytes found changed
// replace the entry, and their file gets a new content generation, so that
// their entity tag differs from the one the old bytes had.
//
// An entry not asked for within `idleLimit` goes, as do the least recently
// used beyond `maxEntries`: files read once and then deleted or left alone
// (a sync client's round) would otherwise sit in memory until newer ones
// push them out, and empty files, which add no bytes, would never be.
class FileContentCache {
 public:
  struct Limits {
    size_t largestFile;
    size_t capacity;  // bytes of all kept files together
    std::chrono::nanoseconds settleTime;
    std::chrono::nanoseconds recheckAfter = std::chrono::seconds(1);
    std::chrono::nanoseconds idleLimit = std::chrono::seconds(60);
    size_t maxEntries = 4096;
  };
  explicit FileContentCache(Limits limits) : limits_(limits) {}

  static FileContentCache& shared();
  // How long a file must stand unchanged before the shared cache keeps it:
  // two seconds, or the seconds `setting` gives (QUORVALIS_CACHE_SETTLE, for
  // tests that would otherwise wait), from a millisecond to a minute.
  static std::chrono::nanoseconds settleTimeFrom(const char* setting);

  // The kept file at `path`, when `info` (its attributes just looked up,
  // following symbolic links) shows it unchanged; null otherwise. An entry
  // due for a check is read again first.
  CachedFilePtr find(const std::string& path, const FileAttributes& info);
  // Reads the file at `path` and keeps it when it is small, settled and
  // still the one `info` describes; null when it is to be served from the
  // file instead.
  CachedFilePtr load(const std::string& path, const FileAttributes& info, std::string contentType);

  size_t keptBytes() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    FileAttributes identity;
    CachedFilePtr file;
    std::list<std::string>::iterator age;
    Clock::time_point readAt;  // when the last reading of its bytes began
    Clock::time_point usedAt;  // when it was last found or loaded
  };
  // Reads the file again for the entry `kept` came from; the entry as it is
  // now, or null when it is to be loaded (or served from the file) instead.
  CachedFilePtr recheck(const std::string& path, const FileAttributes& info, CachedFilePtr kept);
  void eraseLocked(std::unordered_map<std::string, Entry>::iterator entry);
  // Drops the entries that have not been used since `now - idleLimit`.
  void expireLocked(Clock::time_point now);

  const Limits limits_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> recentFirst_;
  size_t bytes_ = 0;
};

}  // namespace qv
