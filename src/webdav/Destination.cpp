#include "webdav/Destination.h"

#include "support/HeaderFields.h"
#include "support/Text.h"
#include "support/Url.h"

namespace qv {

std::optional<std::string> destinationUrlPath(std::string_view destination, std::string_view host,
                                              bool secure) {
  // Without this, an empty authority would match an empty host.
  if (host.empty()) return std::nullopt;
  std::optional<Url> url = Url::parse(destination);
  if (!url || !url->absolute) return std::nullopt;
  if (!equalsIgnoringCase(url->scheme, secure ? "https" : "http")) return std::nullopt;
  if (!equalsIgnoringCase(url->authority, host)) return std::nullopt;
  std::optional<std::string> decoded = percentDecode(url->path, false);
  // Checked after decoding, since "%00" becomes a NUL only then.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

}  // namespace qv
