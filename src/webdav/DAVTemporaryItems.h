#pragma once

#include <string>
#include <string_view>

namespace qv {

// The server's own temporary items, and what it does about the ones a run
// that ended abruptly (SIGKILL, power loss) left behind.
//
// Inside the share, items under construction (uploads, copies, the old item
// a replacement takes the place of) carry fresh names that begin with ".qv-",
// and each is recorded in the journal of its run (RunJournal). Only items
// this process still builds are hidden from clients; any other name, ".qv-"
// ones included, is the user's.
//
// Request bodies kept on disk, and the journal, go in a folder of this
// process below a folder of the server's own in the temporary directory,
// <tmp>/quorvalis-<uid> (mode 700, checked to be ours and no symbolic link).
// Each run holds a lock on its folder. At start-up, for each folder whose
// lock nobody holds, the items its journal leaves unfinished are removed
// (where they are still the items recorded), then the folder. The share
// itself is never searched.

inline constexpr std::string_view kServerTemporaryPrefix = ".qv-";

// Whether a file name has the form of the server's temporary items.
bool isServerTemporaryName(std::string_view name);

// The folder of this process for request bodies, created on first use.
std::string requestBodyFolder();

// Appends one line to the journal in this run's folder (nothing when the run
// has no locked folder of its own, where no later run would read it).
void appendToRunJournal(std::string_view line);

// Removes the leftovers of earlier runs that have ended: the unfinished items
// their journals list, then their folders.
void removeLeftoversOfEarlierRuns();

}  // namespace qv
