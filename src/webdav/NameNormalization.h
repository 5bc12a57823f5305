#pragma once

#include <string>
#include <string_view>

namespace qv {

// Names that differ only in their Unicode normalization form name one item:
// macOS sends names decomposed (NFD) where Linux programs write them
// composed (NFC), and a client must find the file whatever form it sends.
//
// `path`, below the folder `root` (a prefix of it), as the file system holds
// it: where `path` does not exist as given, each component of it that does
// not exist as given but does in the other form (NFC or NFD) takes that form.
// A path that exists, a path in ASCII, and every new name stay as given; only
// a non-ASCII path that does not exist costs any system call.
std::string existingNormalizationOf(const std::string& path, std::string_view root);

}  // namespace qv
