/*
 * Turns a file's stat data into the quoted entity tag and the dates announced with it.
 * validatorsForPath asks the system for the attributes and hands them to validatorsForStat, which
 * takes the tag from entityTagForStat. The tag also depends on the process-wide
 * ContentGenerations, so the same attributes can give a different tag after a change is recorded
 * there.
 */
#include "support/EntityTag.h"

#include <cstdint>

#include "support/ContentGenerations.h"
#include "support/HttpDate.h"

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

std::string entityTagForStat(const struct stat& info) {
  // Written out by hand: a listing of a large folder makes one per item.
  std::string tag;
  tag.reserve(64);
  tag += '"';
  for (uint64_t part : {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                        static_cast<uint64_t>(info.st_size), nanosecondsOf(info.st_mtim)}) {
    appendHex(tag, part);
    tag += '-';
  }
  appendHex(tag, nanosecondsOf(info.st_ctim));
  // Zero means no recorded change, and the tag then has no suffix.
  if (uint64_t generation = ContentGenerations::shared().generationOf(info)) {
    tag += "-g";
    appendHex(tag, generation);
  }
  tag += '"';
  return tag;
}

FileValidators validatorsForStat(const struct stat& info) {
  FileValidators validators;
  validators.entityTag = entityTagForStat(info);
  validators.lastModified = info.st_mtim.tv_sec;
  validators.lastModifiedText = httpDateString(info.st_mtim.tv_sec);
  validators.lastChanged = info.st_ctim.tv_sec;
  return validators;
}

std::optional<FileValidators> validatorsForPath(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return validatorsForStat(info);
}

}  // namespace qv
