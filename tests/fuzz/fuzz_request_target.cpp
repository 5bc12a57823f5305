// Request targets, URLs and the paths they name: a target that has a form
// parses; what maps below the root stays below it, standardised; escaping and
// decoding undo each other; a Destination names a NUL-free path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "http/QueryParameters.h"
#include "http/RequestPath.h"
#include "support/Path.h"
#include "support/Url.h"
#include "webdav/Destination.h"

namespace {

constexpr std::string_view kRoot = "/srv/share";

// No empty, "." or ".." component, no final separator.
bool isStandard(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  for (size_t start = 1; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::optional<qv::Url> target = qv::Url::parseRequestTarget(input);
  if (qv::requestTargetForm(input) && !target) abort();
  if (qv::Url::parse(input) && !target) abort();
  if (!qv::Url::parse(qv::escapeNonUriCharacters(input))) abort();
  if (qv::percentDecode(qv::percentEncodePath(input), false) != input) abort();

  if (target) {
    if (target->text != input) abort();
    if (std::optional<std::string> path = qv::filePathBelowRoot(kRoot, *target)) {
      std::string_view within = *path;
      if (within.ends_with('/') && within.size() > kRoot.size() + 1) abort();
      if (within == std::string(kRoot) + "/") within = kRoot;
      if (!qv::isPathInsideRoot(within, kRoot) || !isStandard(within)) abort();
      if (path->find('\0') != std::string::npos) abort();
    }
    if (target->query)
      for (const auto& [name, value] : qv::parseQueryParameters(*target->query))
        if (name.empty()) abort();
  }

  for (bool secure : {false, true}) {
    std::optional<std::string> path = qv::destinationUrlPath(input, "h:8080", secure);
    if (!path) continue;
    if (path->find('\0') != std::string::npos) abort();
    std::string joined = qv::joinStandardizedPath(kRoot, *path);
    if (!isStandard(joined)) abort();
  }
  return 0;
}
