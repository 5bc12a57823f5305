#include "archive/FolderTreeWalk.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "platform/Log.h"
#include "webdav/RunJournal.h"

#define QV_LOG_LEVEL Warn

namespace qv {
namespace {

// The closing slash makes a prefix test stop at a whole name: "/srv/share/" does not begin
// "/srv/share2/". Empty when the path does not resolve.
std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return {};
  std::string text = buffer;
  if (text.back() != '/') text += '/';
  return text;
}
}  // namespace

// The source is left with -1, so that only one item closes the descriptor.
FolderTreeItem::FolderTreeItem(FolderTreeItem&& other) noexcept
    : relativePath(std::move(other.relativePath)),
      info(other.info),
      descriptor(std::exchange(other.descriptor, -1)) {}

FolderTreeItem& FolderTreeItem::operator=(FolderTreeItem&& other) noexcept {
  if (this != &other) {
    if (descriptor >= 0) ::close(descriptor);
    relativePath = std::move(other.relativePath);
    info = other.info;
    descriptor = std::exchange(other.descriptor, -1);
  }
  return *this;
}

FolderTreeItem::~FolderTreeItem() {
  if (descriptor >= 0) ::close(descriptor);
}

std::unique_ptr<FolderTreeWalk> FolderTreeWalk::open(const std::string& folder,
                                                     const std::string& shareRoot) {
  std::unique_ptr<FolderTreeWalk> walk(new FolderTreeWalk());
  walk->shareRoot_ = resolved(shareRoot);
  DIR* directory = ::opendir(folder.c_str());
  if (!directory || walk->shareRoot_.empty()) {
    if (directory) ::closedir(directory);
    return nullptr;
  }
  FileIdentity identity = fileAttributesOf(::dirfd(directory)).value_or(FileAttributes{}).identity;
  std::string full = folder.ends_with('/') ? folder : folder + "/";
  walk->levels_.push_back({directory, full, "", identity});
  return walk;
}

// Closes what an abandoned walk still holds; next() has closed the levels it finished.
FolderTreeWalk::~FolderTreeWalk() {
  for (Level& level : levels_) ::closedir(level.directory);
}

bool FolderTreeWalk::insideShare(const std::string& fullPath) const {
  std::string target = resolved(fullPath);
  return !target.empty() && target.starts_with(shareRoot_);
}

bool FolderTreeWalk::onWalkedPath(const FileAttributes& info) const {
  for (const Level& level : levels_)
    if (level.identity == info.identity) return true;
  return false;
}

std::optional<FolderTreeItem> FolderTreeWalk::next() {
  while (!levels_.empty()) {
    Level& level = levels_.back();
    // readdir returns null both at the end and on an error, and only errno tells them apart.
    errno = 0;
    struct dirent* entry = ::readdir(level.directory);
    if (!entry) {
      if (errno != 0)
        QV_LOG_WARN("FolderTreeWalk: Cannot read the folder \"{}\" (errno {})", level.fullPath,
                    errno);
      ::closedir(level.directory);
      // After a read error too, the walk goes on in the parent folder.
      levels_.pop_back();
      continue;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    // visit() may grow levels_ and so invalidate `level`, which must not be used after this call.
    if (auto item = visit(level, name)) return item;
  }
  return std::nullopt;
}

std::optional<FolderTreeItem> FolderTreeWalk::visit(const Level& parent, const char* name) {
  std::string fullPath = parent.fullPath + name;
  // Items this process is still building are not there for clients.
  if (!RunJournal::shared().isIdle() && RunJournal::shared().isUnfinished(fullPath))
    return std::nullopt;
  int folder = ::dirfd(parent.directory);
  std::optional<FileAttributes> info = fileAttributesIn(folder, name, FollowLinks::No);
  if (!info) return std::nullopt;
  bool viaLink = info->isLink();
  if (viaLink) {
    if (!insideShare(fullPath)) return std::nullopt;
    info = fileAttributesIn(folder, name, FollowLinks::Yes);
    if (!info) return std::nullopt;
  }

  FolderTreeItem item;
  item.relativePath = parent.relativePath + name;
  int noFollow = viaLink ? 0 : O_NOFOLLOW;
  if (info->isFile()) {
    item.descriptor = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | noFollow);
    // Described by what was opened: a file swapped in between is not
    // archived under the other one's size.
    std::optional<FileAttributes> opened;
    if (item.descriptor >= 0) opened = fileAttributesOf(item.descriptor);
    if (!opened || !opened->isFile()) {
      QV_LOG_WARN("FolderTreeWalk: Cannot read \"{}\", left out (errno {})", fullPath, errno);
      return std::nullopt;
    }
    item.info = *opened;
    return item;
  }
  if (!info->isFolder() || onWalkedPath(*info)) return std::nullopt;
  int descriptor = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | noFollow);
  DIR* directory = descriptor >= 0 ? ::fdopendir(descriptor) : nullptr;
  if (!directory) {
    if (descriptor >= 0) ::close(descriptor);
    QV_LOG_WARN("FolderTreeWalk: Cannot open the folder \"{}\", left out", fullPath);
    return std::nullopt;
  }
  item.relativePath += '/';
  item.info = *info;
  levels_.push_back({directory, fullPath + "/", item.relativePath, info->identity});
  return item;
}

}  // namespace qv
