/*
 * Path arithmetic done on text alone: one function builds standardised paths, and the comparisons
 * rely on that form, since they match characters and do not interpret ".." themselves.
 */
#include "webdav/DAVPath.h"

#include <vector>

namespace qv {

std::string joinStandardizedPath(std::string_view base, std::string_view relative) {
  std::vector<std::string_view> components;
  auto take = [&components](std::string_view text) {
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('/', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view component = text.substr(start, end - start);
      if (component == "..") {
        // Components of the base can go too: "/srv/a" joined with "../b" gives "/srv/b", so
        // containment has to be tested on the result.
        if (!components.empty()) components.pop_back();
      } else if (!component.empty() && component != ".") {
        components.push_back(component);
      }
      start = end + 1;
    }
  };
  take(base);
  take(relative);
  std::string result;
  for (std::string_view component : components) {
    result += '/';
    result += component;
  }
  return result.empty() ? "/" : result;
}

bool isPathBelow(std::string_view path, std::string_view ancestor) {
  // The root already ends in the separator, so the general test below would look for a second one
  // and reject "/a".
  if (ancestor == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > ancestor.size() + 1 && path.substr(0, ancestor.size()) == ancestor &&
         path[ancestor.size()] == '/';
}

bool isPathInsideRoot(std::string_view path, std::string_view root) {
  return path == root || isPathBelow(path, root);
}

std::string parentPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace qv
