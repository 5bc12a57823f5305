// Base64: decoding arbitrary text never fails, and encoding then decoding gives
// back the input bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/QvData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // Four symbols give three bytes; a final group cut short by "=" after one
  // symbol gives one byte from two input characters.
  std::string decoded = qv::QvData::base64Decoded(input);
  if (decoded.size() > size / 4 * 3 + 1) abort();

  std::string encoded = qv::QvData::base64Encoded(input);
  if (encoded.size() != (size + 2) / 3 * 4) abort();
  if (encoded.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") != std::string::npos)
    abort();
  if (qv::QvData::base64Decoded(encoded) != input) abort();
  return 0;
}
