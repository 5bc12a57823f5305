// The server under measurement, started from its binary for one benchmark:
// loopback only, a free port of its own choosing (the tests' own launcher).
#pragma once

#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace bench {

// Starts `binary` serving `root` for `user`; null, with the reason printed,
// when it does not start.
inline std::unique_ptr<qv::test::BinaryServer> startServer(const std::string& binary,
                                                           const std::string& root,
                                                           const std::string& user,
                                                           const std::string& password) {
  try {
    return std::make_unique<qv::test::BinaryServer>(
        root, user, password, std::vector<std::string>{}, std::map<std::string, std::string>{},
        std::string{}, binary);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return nullptr;
  }
}

}  // namespace bench
