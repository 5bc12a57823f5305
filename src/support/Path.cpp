#include "support/Path.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace qv {

std::string expandTilde(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  size_t slash = path.find('/');
  std::string_view user =
      path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    if (const char* h = std::getenv("HOME")) home = h;
    if (home.empty())
      if (passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
  } else if (passwd* pw = getpwnam(std::string(user).c_str())) {
    home = pw->pw_dir;
  } else {
    return std::string(path);
  }
  return home + std::string(slash == std::string_view::npos ? "" : path.substr(slash));
}

std::string absolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return std::string(path);
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::string(path);  // no working folder to take it against
    buffer.resize(buffer.size() * 2);
  }
  return appendPathComponent(buffer.data(), path);
}

namespace {
// An absolute path with nothing to standardise: no empty, "." or ".."
// component and no trailing separator. Most request paths are like this.
bool isStandardAbsolutePath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}
}  // namespace

std::string standardizePath(std::string input) {
  if (isStandardAbsolutePath(input)) return input;
  std::string path = expandTilde(input);
  bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out.empty() && !absolute) out = path.empty() ? "" : ".";
  return out;
}

std::string appendPathComponent(std::string_view base, std::string_view component) {
  std::string out(base);
  while (!component.empty() && component.front() == '/') component.remove_prefix(1);
  if (out.empty()) return std::string(component);
  if (out.back() != '/') out += '/';
  out += component;
  return out;
}

std::string joinStandardizedPath(std::string_view base, std::string_view relative) {
  // Joined so that a standard base and a standard relative path give a
  // standard result, which standardizePath hands back without a second pass.
  std::string joined;
  joined.reserve(base.size() + relative.size() + 2);
  if (!base.starts_with('/')) joined += '/';
  joined += base;
  if (!relative.empty()) {
    if (!joined.ends_with('/') && !relative.starts_with('/')) joined += '/';
    joined += relative;
  }
  return standardizePath(std::move(joined));
}

std::string parentPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool isPathBelow(std::string_view path, std::string_view ancestor) {
  if (ancestor == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > ancestor.size() + 1 && path.substr(0, ancestor.size()) == ancestor &&
         path[ancestor.size()] == '/';
}

bool isPathInsideRoot(std::string_view path, std::string_view root) {
  return path == root || isPathBelow(path, root);
}

}  // namespace qv
