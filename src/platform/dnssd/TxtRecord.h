#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// Encodes a TXT map as DNS-SD TXT record data: one length-prefixed "key=value"
// string per entry, in key order. An empty map gives the single empty string
// that stands for an empty TXT record. Returns nothing when the map cannot be
// encoded: an empty key, a key with "=" or a byte outside printable ASCII, two
// keys that differ only in case (resolvers would drop the second), or an entry
// longer than the 255 bytes one string can hold.
std::optional<std::vector<uint8_t>> dataFromTXTRecordDictionary(
    const std::map<std::string, std::string>& dictionary);

}  // namespace qv
