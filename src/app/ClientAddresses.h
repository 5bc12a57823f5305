#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

// The hosts a client can reach the server by, best first: the DNS-SD host name
// and every interface address when the server listens on all of them
// (`boundAddress` "::" or "0.0.0.0"; only IPv4 ones for "0.0.0.0"), otherwise
// the one address it is bound to.
std::vector<std::string> clientHosts(const std::string& dnsSdHost, const std::string& boundAddress,
                                     const std::vector<std::string>& interfaceAddresses);

// "scheme://host:port/", with an IPv6 address in brackets.
std::string urlFor(const std::string& scheme, const std::string& host, uint16_t port);

// The lines printed after start-up: the web addresses, then the form GNOME
// Files takes in "Connect to Server".
std::string clientAddressText(const std::vector<std::string>& hosts, uint16_t port, bool secure);

}  // namespace qv
