#include "http/RequestPath.h"

#include "support/Path.h"

namespace qv {

std::optional<std::string> filePathBelowRoot(std::string_view root, const Url& target) {
  if (root.empty()) return std::nullopt;
  auto relative = percentDecode(target.path, false);
  if (!relative) return std::nullopt;
  if (relative->size() > 1 && relative->back() == '/') relative->pop_back();
  // A NUL byte would cut the path short in every system call: refuse it like
  // any other path that leaves the root.
  if (relative->find('\0') != std::string::npos) return std::nullopt;
  // The root, one separator and the relative path, built in place.
  std::string_view component = *relative;
  while (!component.empty() && component.front() == '/') component.remove_prefix(1);
  std::string full;
  full.reserve(root.size() + component.size() + 2);
  full.append(root);
  if (full.back() != '/') full += '/';
  full.append(component);
  full = standardizePath(std::move(full));
  if (*relative == "/") full += "/";
  // Inside when the root and a separator (its own last one or the next one)
  // start the path.
  bool inside = full.starts_with(root) &&
                (root.back() == '/' || (full.size() > root.size() && full[root.size()] == '/'));
  if (!inside) return std::nullopt;
  return full;
}

}  // namespace qv
