#include "app/EnvironmentSwitches.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "support/Text.h"

namespace qv {
namespace {

// Whether the value turns the switch on; absent when it means nothing.
std::optional<bool> switchValue(const char* value) {
  if (value == nullptr) return false;
  std::string text = asciiLowercased(value);
  static constexpr std::array<std::string_view, 4> kOn = {"1", "true", "yes", "on"};
  static constexpr std::array<std::string_view, 5> kOff = {"", "0", "false", "no", "off"};
  if (std::find(kOn.begin(), kOn.end(), text) != kOn.end()) return true;
  if (std::find(kOff.begin(), kOff.end(), text) != kOff.end()) return false;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> applyEnvironmentSwitches(LaunchOptions& options,
                                                    const EnvironmentLookup& lookup) {
  const struct {
    const char* name;
    bool LaunchOptions::*flag;
  } kSwitches[] = {{"QUORVALIS_READONLY", &LaunchOptions::readOnly},
                   {"QUORVALIS_TLS", &LaunchOptions::tls}};
  for (const auto& entry : kSwitches) {
    std::optional<bool> on = switchValue(lookup(entry.name));
    if (!on) return std::string(entry.name) + " must be 1 or 0 (or yes/no, true/false, on/off)";
    if (*on) options.*entry.flag = true;
  }
  return std::nullopt;
}

}  // namespace qv
