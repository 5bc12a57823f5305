#pragma once

#include <string>
#include <string_view>

namespace qv {

// Lexical path standardisation: a leading "~" expanded, empty and "."
// components removed, each ".." removing the component before it, no trailing
// "/". Symbolic links are not resolved. A path with nothing to standardise
// (most request paths) is handed back as it is, without a copy.
std::string standardizePath(std::string path);
// A leading "~" or "~user" replaced by that user's home folder.
std::string expandTilde(std::string_view path);
// A relative path taken against the current working folder; an absolute one
// unchanged.
std::string absolutePath(std::string_view path);
// Joins with exactly one "/" between the two.
std::string appendPathComponent(std::string_view base, std::string_view component);
// The path without its last component.
std::string deletingLastPathComponent(std::string_view path);

}  // namespace qv
