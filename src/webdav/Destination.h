#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The path a "Destination" field (RFC 4918 10.3) names, percent-decoded byte
// by byte: the field must be an absolute URL whose scheme is the one this
// server speaks and whose authority is the request's own "Host", so that
// nothing names another server and merely contains ours somewhere. Absent
// when the field does not qualify, the host is empty, or the path holds a NUL
// byte (which would cut it short in every system call).
std::optional<std::string> destinationUrlPath(std::string_view destination, std::string_view host,
                                              bool secure);

}  // namespace qv
