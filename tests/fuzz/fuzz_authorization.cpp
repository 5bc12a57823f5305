// Authorization fields: every part is a view into the field; the parts of a
// Digest answer, written out again as quoted strings, read back the same; the
// nonce count and Basic credentials read without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/HTTPAuthenticationRequest.h"

namespace {

using Request = qv::HTTPAuthenticationRequest;
using Getter = const Request::Part& (Request::*)() const;

constexpr std::pair<const char*, Getter> kDigestParts[] = {
    {"username", &Request::username},
    {"realm", &Request::realm},
    {"nonce", &Request::nonce},
    {"uri", &Request::uri},
    {"qop", &Request::qop},
    {"nc", &Request::nc},
    {"cnonce", &Request::cnonce},
    {"response", &Request::response},
    {"algorithm", &Request::algorithm},
};

bool inside(std::string_view part, std::string_view field) {
  return part.data() >= field.data() && part.data() + part.size() <= field.data() + field.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view field(reinterpret_cast<const char*>(data), size);
  Request auth(field);
  if (auth.isBasic() && auth.isDigest()) abort();
  if (auth.base64Credentials() && (!auth.isBasic() || !inside(*auth.base64Credentials(), field)))
    abort();
  auth.basicCredentials();

  std::string again = "Digest ";
  for (const auto& [name, get] : kDigestParts) {
    const Request::Part& part = (auth.*get)();
    if (!part) continue;
    if (!auth.isDigest() || !inside(*part, field)) abort();
    again += std::string(name) + "=\"" + std::string(*part) + "\", ";
  }
  if (auto nc = auth.nonceCount(); nc && (*nc == 0 || !auth.nc() || auth.nc()->size() > 16))
    abort();

  if (auth.isDigest()) {
    Request reread(again);
    for (const auto& [name, get] : kDigestParts)
      if ((reread.*get)() != (auth.*get)()) abort();
  }
  return 0;
}
