#pragma once

#include <string>

namespace qv {

// "quorvalis X.Y.Z" and one line per library the server is built on: the
// package version and the libraries a bug report needs.
std::string versionText();

}  // namespace qv
