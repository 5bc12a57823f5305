#include "page/FolderListing.h"

#include <dirent.h>

#include <memory>

#include "support/FileAttributes.h"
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
    std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    if (isServerTemporaryName(name) &&
        RunJournal::shared().isUnfinished(folder + std::string(name)))
      continue;
    // What a download of the name gives; a dangling link is shown as itself.
    int folderDescriptor = dirfd(directory.get());
    std::optional<FileAttributes> info =
        fileAttributesIn(folderDescriptor, item->d_name, FollowLinks::Yes);
    if (!info) info = fileAttributesIn(folderDescriptor, item->d_name, FollowLinks::No);
    if (!info) continue;  // gone since it was read
    FolderEntry entry;
    entry.name = name;
    entry.isFolder = info->isFolder();
    entry.size = entry.isFolder ? 0 : info->size;
    entry.modified = info->modified.tv_sec;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace qv
