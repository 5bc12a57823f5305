#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qv {

// The server's own temporary items, and what it does about the ones a run
// that ended abruptly (SIGKILL, power loss) left behind.
//
// Inside the share, items under construction (uploads, copies) carry names
// that begin with ".qv-": they are never listed, never served as a request
// target, and removed at start-up once they are older than a minute (a
// younger one may belong to another server running on the same folder).
//
// Request bodies kept on disk go in a folder of this process below a folder
// of the server's own in the temporary directory, <tmp>/quorvalis-<uid>
// (mode 700, checked to be ours and no symbolic link). Each run holds a lock
// on its folder; at start-up the folders whose lock nobody holds are removed.

inline constexpr std::string_view kServerTemporaryPrefix = ".qv-";

// Whether a file name is one of the server's temporary items.
bool isServerTemporaryName(std::string_view name);
// Whether any component of a path (separated by "/") is such a name.
bool hasServerTemporaryComponent(std::string_view path);

// The folder of this process for request bodies, created on first use.
std::string requestBodyFolder();

// Removes the leftovers of earlier runs: the body folders of runs that have
// ended, and the temporary items below `documentRoot` older than `minimumAge`.
void removeLeftoversOfEarlierRuns(const std::string& documentRoot,
                                  std::chrono::seconds minimumAge = std::chrono::minutes(1));

}  // namespace qv
