#pragma once

#include <string>

namespace qv {

// A fresh random UUID as 36 upper-case characters in groups of 8-4-4-4-12.
std::string uuidString();

}  // namespace qv
