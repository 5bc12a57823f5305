#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/Url.h"

namespace qv {

// The file-system path a request target names below the document root, made
// without touching the file system: the target's path percent-decoded byte by
// byte (names are bytes to the file system, not necessarily UTF-8: a listing
// escapes each byte of a name, and its href maps back to exactly those),
// joined below the root and standardised. The root's own target ("/") keeps
// its final separator. Absent for an empty root, a malformed escape, a NUL
// byte, and a path that leaves the root.
std::optional<std::string> filePathBelowRoot(std::string_view root, const Url& target);

}  // namespace qv
