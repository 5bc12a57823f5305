/*
 * Maps file-name extensions to media types from a table in text form. parse fills the map with
 * lower-case extensions and typeForPath lowers the extension it looks up, so both must fold case
 * the same way.
 */
#include "support/MediaTypes.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace qv {
namespace {

constexpr const char* kSystemTable = "/etc/mime.types";
constexpr const char* kUnknownType = "application/octet-stream";

std::string lowerCase(std::string_view text) {
  std::string result(text);
  // The cast matters: tolower is undefined for negative values, which a plain char can hold for
  // non-ASCII bytes.
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

}  // namespace

MediaTypeTable MediaTypeTable::parse(std::string_view text) {
  MediaTypeTable table;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    // Cuts at "#" wherever it stands, so a comment may also follow the extensions.
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, extension;
    if (!(words >> type)) continue;
    // The first line that names an extension wins, as in other readers of
    // this table.
    while (words >> extension) table.types_.emplace(lowerCase(extension), type);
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
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name. Cutting the folders off
  // first keeps a dot in "v1.2/readme" from counting as an extension.
  std::string_view name = path.substr(path.find_last_of('/') + 1);
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return kUnknownType;
  auto found = types_.find(lowerCase(name.substr(dot + 1)));
  return found == types_.end() ? kUnknownType : found->second;
}

}  // namespace qv
