#include "http/KeepAlive.h"

#include "support/Text.h"

namespace qv {

bool hasConnectionOption(std::string_view list, std::string_view option) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (equalsIgnoringCase(trimBlanks(list.substr(0, comma)), option)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool clientAsksToClose(std::string_view version, std::optional<std::string_view> connection) {
  if (version == "HTTP/1.1") return connection && hasConnectionOption(*connection, "close");
  if (version == "HTTP/1.0") return !connection || !hasConnectionOption(*connection, "Keep-Alive");
  // Any other version string gives false, whatever the field says.
  return false;
}

}  // namespace qv
