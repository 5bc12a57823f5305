#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace qv {

// The methods the WebDAV connection answers, in the order "Allow" lists them.
inline constexpr std::array<std::string_view, 13> kDAVMethods = {
    "OPTIONS", "GET",  "HEAD", "PUT",  "DELETE", "PROPFIND", "PROPPATCH",
    "MKCOL",   "COPY", "MOVE", "LOCK", "UNLOCK", "PATCH"};

// Method names are compared exactly: "propfind" is no WebDAV method.
inline bool isDAVMethod(std::string_view method) {
  return std::find(kDAVMethods.begin(), kDAVMethods.end(), method) != kDAVMethods.end();
}

// The methods that change the share, refused on a read-only one. PATCH is
// no method of this server, but a read-only share refuses it in the same
// words, whatever the client hoped it would do.
inline constexpr std::array<std::string_view, 9> kWritingMethods = {
    "PUT", "PATCH", "DELETE", "PROPPATCH", "MKCOL", "COPY", "MOVE", "LOCK", "UNLOCK"};

inline bool isWritingMethod(std::string_view method) {
  return std::find(kWritingMethods.begin(), kWritingMethods.end(), method) != kWritingMethods.end();
}

// The "Allow" value (RFC 9110 10.2.1): every method but `except`, and only
// the reading ones for a read-only share.
inline std::string allowedDAVMethods(std::string_view except = {}, bool readOnly = false) {
  std::string allow;
  for (std::string_view method : kDAVMethods) {
    if (method == except || (readOnly && isWritingMethod(method))) continue;
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  return allow;
}

}  // namespace qv
