#include "support/EntityTag.h"

#include <cstdint>

#include "support/ContentGenerations.h"
#include "support/FileAttributes.h"

namespace qv {
namespace {

uint64_t nanosecondsOf(const struct timespec& time) {
  return static_cast<uint64_t>(time.tv_sec) * 1000000000ULL + static_cast<uint64_t>(time.tv_nsec);
}

// Lower-case hexadecimal without leading zeros, as "{:x}" writes it.
void appendHex(std::string& out, uint64_t value) {
  // Sixteen digits hold the largest 64-bit value. They are found lowest first and written back to
  // front: 26 stores 'a', '1' and comes out as "1a". Testing at the end lets zero still give "0".
  char digits[16];
  int count = 0;
  do {
    digits[count++] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (count > 0) out += digits[--count];
}

}  // namespace

std::string entityTagFor(const FileAttributes& attributes) {
  // Written out by hand: a listing of a large folder makes one per item.
  std::string tag;
  tag.reserve(64);
  tag += '"';
  for (uint64_t part : {attributes.identity.device, attributes.identity.inode, attributes.size,
                        nanosecondsOf(attributes.modified)}) {
    appendHex(tag, part);
    tag += '-';
  }
  appendHex(tag, nanosecondsOf(attributes.changed));
  if (uint64_t generation = ContentGenerations::shared().generationOf(attributes)) {
    tag += "-g";
    appendHex(tag, generation);
  }
  tag += '"';
  return tag;
}

std::optional<FileValidators> validatorsForPath(const std::string& path) {
  std::optional<FileAttributes> attributes = fileAttributesAtPath(path);
  if (!attributes) return std::nullopt;
  return attributes->validators();
}

}  // namespace qv
