/*
 * Builds the record in one pass, checking each entry before its bytes are appended, so one bad
 * entry discards the whole result.
 */
#include "platform/dnssd/TxtRecord.h"

#include <set>

namespace qv {
namespace {

constexpr size_t kMaxStringLength = 255;

bool isValidKey(const std::string& key) {
  if (key.empty()) return false;
  for (unsigned char c : key) {
    if (c < 0x20 || c > 0x7e || c == '=') return false;
  }
  return true;
}

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::optional<std::vector<uint8_t>> dataFromTXTRecordDictionary(
    const std::map<std::string, std::string>& dictionary) {
  // Without this case the loop would yield no bytes at all.
  if (dictionary.empty()) return std::vector<uint8_t>{0};
  std::vector<uint8_t> data;
  std::set<std::string> seenKeys;
  for (const auto& [key, value] : dictionary) {
    if (!isValidKey(key)) return std::nullopt;
    // The map compares keys by exact bytes, so "Path" and "path" can both arrive here.
    if (!seenKeys.insert(lowerAscii(key)).second) return std::nullopt;
    const size_t length = key.size() + 1 + value.size();
    if (length > kMaxStringLength) return std::nullopt;
    // The length counts "=" but not itself: "path" with "/" gives 6. The check above keeps the
    // cast from truncating.
    data.push_back(static_cast<uint8_t>(length));
    data.insert(data.end(), key.begin(), key.end());
    data.push_back('=');
    data.insert(data.end(), value.begin(), value.end());
  }
  return data;
}

}  // namespace qv
