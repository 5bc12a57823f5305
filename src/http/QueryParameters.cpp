/*
 * Splits a query string at each "&" and collects the decoded pairs in a map.
 */
#include "http/QueryParameters.h"

#include "support/Url.h"

namespace qv {

QueryParams parseQueryParameters(std::string_view query) {
  QueryParams params;
  while (true) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    size_t eq = piece.find('=');
    if (!piece.empty() && eq != std::string_view::npos && eq > 0) {
      auto key = percentDecode(piece.substr(0, eq));
      // Only the first "=" splits: "a=b=c" gives "a" the value "b=c".
      if (key) params[*key] = percentDecode(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return params;
}

}  // namespace qv
