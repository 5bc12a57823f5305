#include "app/ClientAddresses.h"

#include <fmt/format.h>

namespace qv {
namespace {

bool isLoopback(const std::string& address) {
  return address == "::1" || address.rfind("127.", 0) == 0 || address.rfind("::ffff:127.", 0) == 0;
}

}  // namespace

std::vector<std::string> clientHosts(const std::string& dnsSdHost, const std::string& boundAddress,
                                     const std::vector<std::string>& interfaceAddresses) {
  if (boundAddress.empty()) return {};
  if (boundAddress != "::" && boundAddress != "0.0.0.0") return {boundAddress};
  std::vector<std::string> hosts = {dnsSdHost};
  for (const auto& address : interfaceAddresses) {
    bool ipv6 = address.find(':') != std::string::npos;
    if (isLoopback(address) || (ipv6 && boundAddress == "0.0.0.0")) continue;
    hosts.push_back(address);
  }
  return hosts;
}

std::string urlFor(const std::string& scheme, const std::string& host, uint16_t port) {
  bool ipv6 = host.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}/", scheme, ipv6 ? "[" : "", host, ipv6 ? "]" : "", port);
}

std::string clientAddressText(const std::vector<std::string>& hosts, uint16_t port, bool secure) {
  if (hosts.empty()) return {};
  std::string text = "Addresses for clients:\n";
  for (const auto& host : hosts)
    text += "  " + urlFor(secure ? "https" : "http", host, port) + "\n";
  text += "In GNOME Files (Other Locations, Connect to Server):\n";
  for (const auto& host : hosts) text += "  " + urlFor(secure ? "davs" : "dav", host, port) + "\n";
  return text;
}

}  // namespace qv
