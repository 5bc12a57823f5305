#pragma once

#include <optional>
#include <string>

namespace qv {

// `text` as a QR code drawn with Unicode half blocks, two modules per
// character cell, dark on a light background set by colour codes so that it
// scans on dark and light terminals alike; each line ends in a colour reset
// and a line feed. Absent when the text does not fit a QR code.
std::optional<std::string> terminalQrCode(const std::string& text);

}  // namespace qv
