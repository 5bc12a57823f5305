#pragma once

#include <string>
#include <string_view>

namespace qv {

// Lexical path handling for the WebDAV handlers. Nothing here touches the file
// system: symbolic links are not resolved.

// Joins `relative` below `base` and standardises the result: repeated
// separators collapse, "." components are dropped, each ".." removes the
// component before it (never climbing above "/"), no trailing separator.
std::string joinStandardizedPath(std::string_view base, std::string_view relative);

// True when `path` is `root` itself or lies below it, compared component by
// component (a sibling whose name merely begins with the root's name is not
// inside). Both paths must be standardised.
bool isPathInsideRoot(std::string_view path, std::string_view root);

// True when `path` lies strictly below `ancestor`, component by component.
bool isPathBelow(std::string_view path, std::string_view ancestor);

// The path without its last component ("/" for a top-level item).
std::string parentPath(std::string_view path);

}  // namespace qv
