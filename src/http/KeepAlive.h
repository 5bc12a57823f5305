#pragma once

#include <optional>
#include <string_view>

namespace qv {

// Whether the "Connection" field's list of options ("keep-alive, TE",
// "TE, close") holds `option`, in any case.
bool hasConnectionOption(std::string_view list, std::string_view option);

// Whether the client asks for the connection to close after the reply: an
// HTTP/1.1 request that says "close", an HTTP/1.0 one that does not say
// "keep-alive". `connection` is absent when the request has no such field.
bool clientAsksToClose(std::string_view version, std::optional<std::string_view> connection);

}  // namespace qv
