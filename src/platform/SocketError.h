#pragma once

#include <string>

namespace qv {

// An error record of a failed platform operation: domain, code, description.
struct SocketError {
  std::string domain;
  int code = 0;
  std::string description;

  std::string text() const {
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + description + "\"";
  }
};

}  // namespace qv
