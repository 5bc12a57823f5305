#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The first entry of a LOCK request's "Timeout" list (RFC 4918 10.7) that the
// server grants, in its canonical form: "Infinite" or "Second-n", n capped at
// the grammar's 2^32 - 1. Entries of other kinds are passed over; absent when
// none is left.
std::optional<std::string> grantedLockTimeout(std::string_view header);

}  // namespace qv
