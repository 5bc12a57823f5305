#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "platform/Data.h"
#include "webdav/RunJournal.h"

namespace qv {

// File-system steps of the WebDAV handlers. Each answers whether it succeeded
// and leaves errno describing a failure. None of them ever leaves a half-built
// item at a destination: new items are built under a temporary name beside
// the destination, recorded in the run's journal, and take its name in one
// rename. Nor does any step, killed at any point, leave the only copy of a
// source or of a replaced destination's successor under a temporary name:
// what a temporary name holds is only ever a copy or what is being replaced.

// Whether anything exists at `path`, following symbolic links.
bool itemExists(const std::string& path);
// Whether anything exists at `path` itself (a dangling symbolic link counts).
bool itemExistsNoFollow(const std::string& path);
// Whether `path` is a folder, following symbolic links.
bool isFolder(const std::string& path);

// A fresh temporary name in the folder of `destination`, for building a new
// item beside it, recorded in the run's journal.
JournaledItem siblingTemporaryItem(const std::string& destination);

// Writes `data` to `path` atomically: an existing file is replaced whole or
// left untouched. With `modified`, the file has that modification time from
// the moment it takes the name.
bool writeFileAtomically(const std::string& path, const Data& data,
                         const std::optional<timespec>& modified = std::nullopt);

// Moves the file at `source` to `destination`, replacing a file there in one
// step. Across file systems the file is first copied beside the destination.
// The source is gone only when the move succeeded. `modified` as for
// writeFileAtomically.
bool moveFileIntoPlace(const std::string& source, const std::string& destination,
                       const std::optional<timespec>& modified = std::nullopt);

// Copies the item at `source` (a folder with everything below it; a symbolic
// link as a link) to `destination`. With `replace`, an existing item at the
// destination is swapped out only once the copy is complete; without it, the
// copy fails when something exists there. Without `withMembers` a folder is
// copied as an empty folder.
bool copyItem(const std::string& source, const std::string& destination, bool replace,
              bool withMembers = true);

// Moves the item at `source` to `destination` (a rename within one file
// system, a copy and removal across file systems), with `replace` as for
// copyItem. On failure the source is left where it was.
bool moveItem(const std::string& source, const std::string& destination, bool replace);

// Removes the item at `path`: a folder with everything below it, a symbolic
// link itself and not its target.
bool removeItem(const std::string& path);

}  // namespace qv
