#pragma once

#include <optional>
#include <string>

#include "app/AppDelegate.h"

namespace qv {

// The password to serve with, or why it could not be had.
struct PasswordLookup {
  std::string password;
  std::optional<std::string> error;
};

// Picks the password: "-pwd" when given, else the first line of the
// "-pwdfile" file (line end removed), else `environmentValue` (the value of
// QUORVALIS_PASSWORD, null when unset). A password file that cannot be read,
// or whose first line is empty, is an error: serving with no password would
// lock every client out without saying why.
PasswordLookup lookUpPassword(const LaunchOptions& options, const char* environmentValue);

}  // namespace qv
