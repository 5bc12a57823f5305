/*
 * Collects the addresses of interfaces that are up, IPv4 ahead of IPv6, leaving out loopback and
 * IPv6 link-local ones; if the system gives no list, the result is empty.
 */
#include "platform/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace qv {

std::vector<std::string> nonLoopbackInterfaceAddresses() {
  std::vector<std::string> v4;
  std::vector<std::string> v6;
  // An address held by two interfaces is listed once.
  auto add = [](std::vector<std::string>& group, const char* text) {
    if (std::find(group.begin(), group.end(), text) == group.end()) group.emplace_back(text);
  };
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return v4;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface may come without an address, so the pointer is tested before its family is
    // read.
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 ||
        (i->ifa_flags & IFF_LOOPBACK) != 0)
      continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // In host order the top byte is the first number, so all of 127.x.x.x is dropped even where
      // the interface lacks the loopback flag.
      if (ntohl(sin->sin_addr.s_addr) >> 24 == 127) continue;
      if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) add(v4, text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      // A link-local address is usable only together with its interface, which the text does not
      // name.
      if (IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr))
        continue;
      if (::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text)) add(v6, text);
    }
  }
  ::freeifaddrs(list);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

}  // namespace qv
