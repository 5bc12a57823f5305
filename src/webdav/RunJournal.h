#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/FileAttributes.h"

namespace qv {

// The items this run is building: upload bodies and the temporary names of
// copies, moves and uploads. Each is recorded before it is made, its identity
// once it exists, and its end once it was renamed into place or removed. The
// journal lives in the run's private folder, one line per step, appended with
// one write each (the page cache keeps them across a SIGKILL):
//
//   B <number> <path>     the item is about to be made at <path>
//   I <number> <dev> <ino>  <path> holds (or, after an exchange, may hold) it
//   F <number>            it is finished
//
// Paths are escaped ("%XX" for '%', control bytes and DEL), so that any name
// fits on one line and reads back the same. A later run removes exactly the
// items an ended run left unfinished, and only where they are still the items
// recorded.
class RunJournal {
 public:
  static RunJournal& shared();

  // Records that `path` is about to be made; answers its number.
  uint64_t begin(const std::string& path);
  void identify(uint64_t number, const FileIdentity& identity);
  void finish(uint64_t number);

  // Whether `path`, or a folder above it, is an item this process is still
  // building: clients neither see nor name those.
  bool isUnfinished(std::string_view path) const;
  // Whether this process builds nothing at the moment.
  bool isIdle() const { return unfinishedCount_ == 0; }

  // One unfinished item of a journal: where it is, and which items it may be
  // (none when the run ended before recording it).
  struct Entry {
    std::string path;
    std::vector<FileIdentity> identities;
  };
  // The items a journal's text leaves unfinished, in the order begun.
  static std::vector<Entry> unfinishedEntries(std::string_view text);

  static std::string escapePath(std::string_view path);
  static std::optional<std::string> unescapePath(std::string_view text);

 private:
  mutable std::mutex mutex_;
  uint64_t nextNumber_ = 1;
  std::unordered_map<uint64_t, std::string> pathsByNumber_;
  std::unordered_set<std::string> unfinishedPaths_;
  std::atomic<size_t> unfinishedCount_{0};
};

// An item of the run's journal, finished when it is gone from its path by
// the time it is destroyed (renamed into place or removed). One still there
// stays recorded: hidden now, removed at the next start.
class JournaledItem {
 public:
  explicit JournaledItem(std::string path);
  JournaledItem(JournaledItem&& other) noexcept;
  JournaledItem& operator=(JournaledItem&& other) noexcept;
  JournaledItem(const JournaledItem&) = delete;
  JournaledItem& operator=(const JournaledItem&) = delete;
  ~JournaledItem();

  const std::string& path() const { return path_; }
  FileIdentity identity() const { return identity_; }

  // Records what the path holds (or will hold after an exchange).
  void identify(const FileAttributes& attributes);
  // What the path itself holds (not a link's target), or what the
  // descriptor that made it refers to.
  bool identifyPath();
  bool identifyDescriptor(int fd);
  // Marks it finished, whatever the path holds.
  void finish();

 private:
  void settle();

  std::string path_;
  uint64_t number_ = 0;
  FileIdentity identity_;
};

}  // namespace qv
