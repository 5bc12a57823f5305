#include "support/EntityTag.h"

#include <fmt/format.h>

#include <cstdint>

#include "support/HttpDate.h"

namespace qv {

std::string entityTagForStat(const struct stat& info) {
  uint64_t nanoseconds = static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000000000ULL +
                         static_cast<uint64_t>(info.st_mtim.tv_nsec);
  return fmt::format("\"{:x}-{:x}-{:x}-{:x}\"", static_cast<uint64_t>(info.st_dev),
                     static_cast<uint64_t>(info.st_ino), static_cast<uint64_t>(info.st_size),
                     nanoseconds);
}

FileValidators validatorsForStat(const struct stat& info) {
  FileValidators validators;
  validators.entityTag = entityTagForStat(info);
  validators.lastModified = info.st_mtim.tv_sec;
  validators.lastModifiedText = httpDateString(info.st_mtim.tv_sec);
  return validators;
}

std::optional<FileValidators> validatorsForPath(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return validatorsForStat(info);
}

}  // namespace qv
