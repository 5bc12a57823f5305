#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Query parameters: a value, or absent for a value that did not decode.
using QueryParams = std::map<std::string, std::optional<std::string>>;

// "name=value" pairs split at "&", each part percent-decoded (a "+" stays a
// "+"). A pair without "=" or with an empty name, and one whose name does not
// decode, is left out; of a name given twice the last value counts.
QueryParams parseQueryParameters(std::string_view query);

}  // namespace qv
