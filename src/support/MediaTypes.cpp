#include "support/MediaTypes.h"

#include <fstream>
#include <sstream>

#include "support/Text.h"

namespace qv {
namespace {

constexpr const char* kSystemTable = "/etc/mime.types";
constexpr const char* kUnknownType = "application/octet-stream";

}  // namespace

MediaTypeTable MediaTypeTable::parse(std::string_view text) {
  MediaTypeTable table;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, extension;
    if (!(words >> type)) continue;
    // The first line that names an extension wins, as in other readers of
    // this table.
    while (words >> extension) table.types_.emplace(asciiLowercased(extension), type);
  }
  return table;
}

const MediaTypeTable& MediaTypeTable::system() {
  // Initialised once even when several threads arrive together. An unreadable file leaves the text
  // empty, and so the table.
  static const MediaTypeTable table = [] {
    std::ifstream file(kSystemTable);
    std::ostringstream text;
    text << file.rdbuf();
    return parse(text.str());
  }();
  return table;
}

std::string MediaTypeTable::typeForPath(std::string_view path) const {
  std::string_view name = path.substr(path.find_last_of('/') + 1);
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return kUnknownType;
  auto found = types_.find(asciiLowercased(name.substr(dot + 1)));
  return found == types_.end() ? kUnknownType : found->second;
}

}  // namespace qv
