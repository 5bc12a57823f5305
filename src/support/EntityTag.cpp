#include "support/EntityTag.h"

#include <fmt/format.h>

#include <cstdint>

#include "support/ContentGenerations.h"
#include "support/HttpDate.h"

namespace qv {
namespace {

uint64_t nanosecondsOf(const struct timespec& time) {
  return static_cast<uint64_t>(time.tv_sec) * 1000000000ULL + static_cast<uint64_t>(time.tv_nsec);
}

}  // namespace

std::string entityTagForStat(const struct stat& info) {
  std::string tag =
      fmt::format("\"{:x}-{:x}-{:x}-{:x}-{:x}", static_cast<uint64_t>(info.st_dev),
                  static_cast<uint64_t>(info.st_ino), static_cast<uint64_t>(info.st_size),
                  nanosecondsOf(info.st_mtim), nanosecondsOf(info.st_ctim));
  if (uint64_t generation = ContentGenerations::shared().generationOf(info))
    tag += fmt::format("-g{:x}", generation);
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
