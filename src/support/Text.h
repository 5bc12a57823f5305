#pragma once

#include <string_view>

namespace qv {

// `text` without the spaces and tabs (HTTP's optional whitespace) at its ends.
inline std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace qv
