#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "archive/FolderTreeWalk.h"

struct archive;

namespace qv {

// A folder's tree as a ZIP archive, produced piece by piece on demand: the
// caller asks for the next bytes whenever it can take them, so a slow reader
// holds no thread and nothing more than one piece is kept. Members are
// stored (no compression), so producing runs at disk speed; ZIP64 records
// appear where a member or the archive passes 4 GiB. Written by libarchive
// through its write-to-callback interface.
class ZipStream {
 public:
  // Absent when the folder cannot be opened.
  static std::unique_ptr<ZipStream> open(const std::string& folder, const std::string& shareRoot);
  ~ZipStream();
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;

  // Appends about `target` bytes (more when a record does not split, fewer
  // at the end) of the archive to `out`. False when the archive cannot be
  // completed (a file could not be read whole): what was produced must not
  // pass for a complete archive.
  bool produce(std::string& out, size_t target);
  // The archive's last byte has been produced.
  bool finished() const { return finished_; }

 private:
  ZipStream() = default;
  static ssize_t writeCallback(struct archive*, void* self, const void* buffer, size_t length);
  // Writes the next item's header; false at the end of the walk.
  bool startNextMember();
  // Writes the next piece of the current file's bytes.
  bool copyFromCurrentFile();
  bool fail(const std::string& reason);

  std::unique_ptr<FolderTreeWalk> walk_;
  struct archive* archive_ = nullptr;
  std::string* out_ = nullptr;
  std::optional<FolderTreeItem> current_;
  uint64_t remaining_ = 0;  // bytes of the current file still to copy
  std::string readBuffer_;
  bool finished_ = false;
  bool failed_ = false;
};

}  // namespace qv
