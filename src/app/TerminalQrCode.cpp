/*
 * Encodes the text with libqrencode, then draws the module grid two rows per line of output
 * through a lookup that reads everything outside the grid as light.
 */
#include "app/TerminalQrCode.h"

#include <qrencode.h>

#include <memory>

namespace qv {
namespace {

// Light space around the code, in modules; readers need it to find the code.
constexpr int kQuietZone = 2;
constexpr const char* kDarkOnLight = "\x1b[30;107m";
constexpr const char* kReset = "\x1b[0m";

}  // namespace

std::optional<std::string> terminalQrCode(const std::string& text) {
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) return std::nullopt;
  const int width = code->width;
  const int side = width + 2 * kQuietZone;
  auto dark = [&](int row, int column) {
    row -= kQuietZone;
    column -= kQuietZone;
    if (row < 0 || column < 0 || row >= width || column >= width) return false;
    // libqrencode keeps a module's colour in the lowest bit of its byte; the higher bits tell what
    // kind of module it is.
    return (code->data[row * width + column] & 1) != 0;
  };
  std::string out;
  // A QR code's width is odd, so 21 modules give a side of 25 and 13 lines; the last line's lower
  // half, row 25, lies past the grid and reads as light.
  for (int row = 0; row < side; row += 2) {
    out += kDarkOnLight;
    for (int column = 0; column < side; ++column) {
      bool upper = dark(row, column);
      bool lower = dark(row + 1, column);
      out += upper && lower ? "\u2588" : upper ? "\u2580" : lower ? "\u2584" : " ";
    }
    out += kReset;
    out += '\n';
  }
  return out;
}

}  // namespace qv
