#pragma once

#include <string>
#include <string_view>

namespace qv {

// Lexical path handling: nothing here touches the file system, so symbolic
// links are not resolved.

// A leading "~" expanded, empty and "." components removed, each ".."
// removing the component before it (never climbing above "/"), no trailing
// "/". A relative path stays relative and keeps the ".." it cannot take back.
// A path with nothing to standardise (most request paths) is handed back as
// it is, without a copy.
std::string standardizePath(std::string path);

// `relative` below `base`, standardised as standardizePath does, always
// absolute: "..", however many, never leaves "/", but can leave `base`.
std::string joinStandardizedPath(std::string_view base, std::string_view relative);

// Joins with exactly one "/" between the two, without standardising.
std::string appendPathComponent(std::string_view base, std::string_view component);

// The path without its last component: "/" for a top-level item, "." for a
// name without any "/".
std::string parentPath(std::string_view path);

// True when `path` is `root` itself or lies below it, compared component by
// component (a sibling whose name merely begins with the root's name is not
// inside). Both paths must be standardised.
bool isPathInsideRoot(std::string_view path, std::string_view root);

// True when `path` lies strictly below `ancestor`, component by component.
bool isPathBelow(std::string_view path, std::string_view ancestor);

// A leading "~" or "~user" replaced by that user's home folder.
std::string expandTilde(std::string_view path);

// A relative path taken against the current working folder; an absolute one
// unchanged.
std::string absolutePath(std::string_view path);

}  // namespace qv
