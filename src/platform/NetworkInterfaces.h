#pragma once

#include <string>
#include <vector>

namespace qv {

// The addresses of the interfaces that are up, in text form, without loopback
// addresses and without IPv6 link-local ones (those need a zone in a URL,
// which browsers and file managers do not take). IPv4 addresses come first.
std::vector<std::string> nonLoopbackInterfaceAddresses();

}  // namespace qv
