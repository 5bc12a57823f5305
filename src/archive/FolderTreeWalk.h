#pragma once

#include <dirent.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/FileAttributes.h"

namespace qv {

// One item met on a walk: its path below the walked folder ("a/b.txt";
// folders end in "/"), its attributes, and for a regular file a descriptor
// open for reading.
struct FolderTreeItem {
  std::string relativePath;
  FileAttributes info;
  int descriptor = -1;  // owned by the item; regular files only
  FolderTreeItem() = default;
  FolderTreeItem(FolderTreeItem&& other) noexcept;
  FolderTreeItem& operator=(FolderTreeItem&& other) noexcept;
  ~FolderTreeItem();
};

// Walks a folder's tree one item at a time, depth first, holding one open
// folder per level and never a whole listing. Symbolic links are followed
// only where they lead to an item inside `shareRoot` (a link that leaves
// the share is passed over, as is one that leads back into a folder being
// walked); the server's own temporary items under construction, and items
// other than regular files and folders (devices, sockets, pipes), are passed
// over too, as are items that cannot be opened.
class FolderTreeWalk {
 public:
  // Absent when `folder` cannot be opened.
  static std::unique_ptr<FolderTreeWalk> open(const std::string& folder,
                                              const std::string& shareRoot);
  ~FolderTreeWalk();
  FolderTreeWalk(const FolderTreeWalk&) = delete;
  FolderTreeWalk& operator=(const FolderTreeWalk&) = delete;

  // The next item; absent once the walk is over.
  std::optional<FolderTreeItem> next();

 private:
  struct Level {
    DIR* directory;
    std::string fullPath;      // with a trailing "/"
    std::string relativePath;  // with a trailing "/", empty for the top
    FileIdentity identity;
  };
  FolderTreeWalk() = default;
  // Whether `fullPath` (reached through a link) lies inside the share.
  bool insideShare(const std::string& fullPath) const;
  bool onWalkedPath(const FileAttributes& info) const;
  std::optional<FolderTreeItem> visit(const Level& parent, const char* name);

  std::string shareRoot_;  // resolved, with a trailing "/"
  std::vector<Level> levels_;
};

}  // namespace qv
