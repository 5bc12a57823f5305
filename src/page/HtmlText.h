#pragma once

#include <string>
#include <string_view>

namespace qv {

// Appends `text` as HTML character data or attribute value: "&", "<", ">",
// '"' and "'" become references, and bytes that are not UTF-8 (a file name
// is any bytes) become U+FFFD, so the page stays a valid UTF-8 document.
void appendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace qv
