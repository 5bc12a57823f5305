#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/AppDelegate.h"

namespace qv {

// Looks an environment variable up: its value, or null when it is unset.
using EnvironmentLookup = std::function<const char*(const char*)>;

// Turns on the switches the service's environment file may set:
// QUORVALIS_READONLY is "-readonly", QUORVALIS_TLS is "-tls". "1", "true",
// "yes" and "on" (any case) turn a switch on; unset, empty, "0", "false",
// "no" and "off" leave the command line's choice. Any other value is an
// error, returned as its text: a misspelt "yes" must not share the folder
// writable or over plain HTTP without a word.
std::optional<std::string> applyEnvironmentSwitches(LaunchOptions& options,
                                                    const EnvironmentLookup& lookup);

}  // namespace qv
