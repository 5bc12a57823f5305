#include "responses/FileAttributes.h"

#include <sys/stat.h>

namespace qv {

std::optional<FileAttributes> fileAttributesAtPath(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileAttributes{static_cast<uint64_t>(info.st_size), validatorsForStat(info)};
}

HeaderFields fileReplyHeaders(const FileValidators& validators, const std::string& contentType) {
  HeaderFields fields;
  fields.set("ETag", validators.entityTag);
  fields.set("Last-Modified", validators.lastModifiedText);
  if (!contentType.empty()) fields.set("Content-Type", contentType);
  return fields;
}

}  // namespace qv
