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

// The "Allow" value (RFC 9110 10.2.1): every method but `except`.
inline std::string allowedDAVMethods(std::string_view except = {}) {
  std::string allow;
  for (std::string_view method : kDAVMethods) {
    if (method == except) continue;
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  return allow;
}

}  // namespace qv
