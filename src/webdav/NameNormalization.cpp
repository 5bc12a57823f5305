#include "webdav/NameNormalization.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "support/FileAttributes.h"

namespace qv {
namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool existsNoFollow(const std::string& path) {
  return fileAttributesAtPath(path, FollowLinks::No).has_value();
}

// `name` in one normalization form; absent for bytes that are not UTF-8.
std::optional<std::string> normalized(std::string_view name, bool composed) {
  std::string text(name);  // utf8proc reads up to a NUL
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.c_str());
  // utf8proc allocates the result with malloc, hence the deleter std::free.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> result(
      composed ? utf8proc_NFC(bytes) : utf8proc_NFD(bytes), &std::free);
  if (!result) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(result.get()));
}

// The component `name` of the folder `folder` as it exists there in either
// form, or absent.
std::optional<std::string> existingFormOf(const std::string& folder, std::string_view name) {
  for (bool composed : {true, false}) {
    std::optional<std::string> form = normalized(name, composed);
    // A form equal to `name` is skipped, as the caller has already failed to find it. For "e"
    // followed by U+0301, the composed form tried first is U+00E9.
    if (form && *form != name && existsNoFollow(folder + "/" + *form)) return form;
  }
  return std::nullopt;
}

}  // namespace

std::string existingNormalizationOf(const std::string& path, std::string_view root) {
  // The prefix test comes first: it guarantees that substr(root.size()) is within the path.
  if (!path.starts_with(root) || isAscii(std::string_view(path).substr(root.size())) ||
      existsNoFollow(path)) {
    return path;
  }
  // Trailing slashes go because each component brings its own; a root of "/" becomes empty.
  std::string resolved(root);
  while (!resolved.empty() && resolved.back() == '/') resolved.pop_back();
  std::string_view rest = std::string_view(path).substr(root.size());
  bool searching = true;
  while (!rest.empty()) {
    // Runs of slashes collapse here, so "a//b" is rebuilt as "a/b".
    size_t start = rest.find_first_not_of('/');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find('/');
    std::string_view name = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    std::string asSent = resolved + "/" + std::string(name);
    if (searching && !isAscii(name) && !existsNoFollow(asSent)) {
      if (std::optional<std::string> form = existingFormOf(resolved, name)) {
        resolved += "/" + *form;
        continue;
      }
      searching = false;  // a new name: what follows cannot exist either
    }
    resolved = std::move(asSent);
  }
  // The loop drops a trailing slash, so it is put back.
  if (path.ends_with('/')) resolved += '/';
  return resolved;
}

}  // namespace qv
