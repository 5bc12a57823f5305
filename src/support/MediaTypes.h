#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace qv {

// File-name extensions to media types, in the format of the system table
// /etc/mime.types: one type per line followed by its extensions, "#" starting
// a comment.
class MediaTypeTable {
 public:
  static MediaTypeTable parse(std::string_view text);
  // The system table, read once on first use; empty when it cannot be read.
  static const MediaTypeTable& system();

  // The type of the last path component's extension, matched without regard
  // to case; "application/octet-stream" when the name has none or the table
  // does not know it.
  std::string typeForPath(std::string_view path) const;
  size_t size() const { return types_.size(); }

 private:
  std::unordered_map<std::string, std::string> types_;  // lower-case extension -> type
};

}  // namespace qv
