#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "page/FolderListing.h"

namespace qv {

enum class FolderSortKey { Name, Size, Date };

struct FolderPageOptions {
  // False: a share people may only read; the page offers no upload, new
  // folder, rename or delete controls.
  bool writable = true;
  FolderSortKey sortKey = FolderSortKey::Name;
  bool descending = false;

  // The order a page link asks for: "sort" is name, size or date, "order"
  // asc or desc; anything else keeps the default.
  static FolderPageOptions forQuery(const std::optional<std::string>& sort,
                                    const std::optional<std::string>& order);
};

// The HTML page of a folder: its path as links, a row per item (folders
// first, in the order asked for), and the controls to change it when
// writable. `folderPath` is the folder's path below the root as bytes
// (decoded), "/" for the root. Style and script are inline; the page's
// Content-Security-Policy admits exactly them.
std::string renderFolderPage(std::string_view folderPath, std::vector<FolderEntry> entries,
                             const FolderPageOptions& options);

// The Content-Security-Policy the page is sent with: its own script and
// style (by their hashes), requests to its own origin, no frames, no forms
// elsewhere, nothing loaded from anywhere else.
const std::string& folderPageContentSecurityPolicy();

// "1.5 MiB" and the like.
std::string humanReadableSize(uint64_t bytes);

}  // namespace qv
