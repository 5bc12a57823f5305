#pragma once

#include <cstdlib>
#include <optional>
#include <string>

// Where a load client connects: http://HOST[:PORT][/PATH] or https://…
struct LoadTarget {
  bool tls = false;
  std::string host;
  int port = 80;
  std::string path = "/";
};

inline std::optional<LoadTarget> parseLoadTarget(const std::string& url) {
  LoadTarget target;
  target.tls = url.rfind("https://", 0) == 0;
  const std::string scheme = target.tls ? "https://" : "http://";
  if (url.rfind(scheme, 0) != 0) return std::nullopt;
  if (target.tls) target.port = 443;
  size_t slash = url.find('/', scheme.size());
  std::string authority = url.substr(scheme.size(), slash - scheme.size());
  size_t colon = authority.find(':');
  target.host = authority.substr(0, colon);
  if (colon != std::string::npos) target.port = std::atoi(authority.c_str() + colon + 1);
  if (slash != std::string::npos) target.path = url.substr(slash);
  return target;
}
