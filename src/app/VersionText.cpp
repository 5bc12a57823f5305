#include "app/VersionText.h"

#include <archive.h>
#include <fmt/format.h>
#include <libxml/parser.h>
#include <openssl/crypto.h>

#include <asio/version.hpp>
#include <cstdlib>

// Both come from the build: the project version in CMakeLists.txt (also the
// package version) and the Avahi client library's version from pkg-config.
#ifndef QV_VERSION
#error "QV_VERSION must be defined by the build"
#endif
#ifndef QV_AVAHI_VERSION
#error "QV_AVAHI_VERSION must be defined by the build"
#endif

namespace qv {

std::string versionText() {
  // libxml2 reports the version it runs with as "MMmmpp" (e.g. "21004").
  long xml = std::strtol(xmlParserVersion, nullptr, 10);
  return fmt::format(
      "quorvalis {}\n"
      "{}\n"
      "Avahi {}\n"
      "libxml2 {}.{}.{}\n"
      "Asio {}.{}.{}\n"
      "fmt {}.{}.{}\n"
      "{}\n",
      QV_VERSION, OpenSSL_version(OPENSSL_VERSION), QV_AVAHI_VERSION, xml / 10000, xml / 100 % 100,
      xml % 100, ASIO_VERSION / 100000, ASIO_VERSION / 100 % 1000, ASIO_VERSION % 100,
      FMT_VERSION / 10000, FMT_VERSION / 100 % 100, FMT_VERSION % 100, archive_version_string());
}

}  // namespace qv
