#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// One item of a folder as the folder page shows it.
struct FolderEntry {
  std::string name;  // bytes, as the file system has it
  bool isFolder = false;
  uint64_t size = 0;
  int64_t modified = 0;  // seconds since the epoch
};

// The items of the folder at `path` (a link is shown as what it points to),
// without the items this process is still building. Absent when the folder
// cannot be read.
std::optional<std::vector<FolderEntry>> listFolder(const std::string& path);

}  // namespace qv
