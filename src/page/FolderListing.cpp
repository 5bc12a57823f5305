/*
 * Reads one directory into a list of entries, in the order the system returns them and without
 * sorting.
 */
#include "page/FolderListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "webdav/DAVTemporaryItems.h"
#include "webdav/RunJournal.h"

namespace qv {
namespace {

struct DirectoryCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};

}  // namespace

std::optional<std::vector<FolderEntry>> listFolder(const std::string& path) {
  std::unique_ptr<DIR, DirectoryCloser> directory(opendir(path.c_str()));
  if (!directory) return std::nullopt;
  std::string folder = path.ends_with('/') ? path : path + '/';
  std::vector<FolderEntry> entries;
  while (struct dirent* item = readdir(directory.get())) {
    // Only a view into the buffer of readdir, which the next call may overwrite; entry.name takes
    // a copy.
    std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    // A temporary name alone does not hide an item: it is skipped only while the journal reports
    // its full path as unfinished.
    if (isServerTemporaryName(name) &&
        RunJournal::shared().isUnfinished(folder + std::string(name)))
      continue;
    struct stat info {};
    // What a download of the name gives; a dangling link is shown as itself.
    if (fstatat(dirfd(directory.get()), item->d_name, &info, 0) != 0 &&
        fstatat(dirfd(directory.get()), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // gone since it was read
    }
    FolderEntry entry;
    entry.name = name;
    entry.isFolder = S_ISDIR(info.st_mode);
    // A directory's st_size does not measure its contents, so folders report 0.
    entry.size = entry.isFolder ? 0 : static_cast<uint64_t>(info.st_size);
    entry.modified = info.st_mtim.tv_sec;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace qv
