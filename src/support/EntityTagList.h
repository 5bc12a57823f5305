#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// One member of an If-Match / If-None-Match list.
struct EntityTagItem {
  bool weak = false;
  std::string opaque;  // with its double quotes, as compared
};

// "*" or a comma-separated list of entity tags. Elements that are not quoted
// are kept as they stand, so they simply never match a tag of this server.
struct EntityTagList {
  bool any = false;  // "*"
  std::vector<EntityTagItem> tags;
};
EntityTagList parseEntityTagList(std::string_view field);

// One entity tag, "W/" marking a weak one; the rest is kept as it stands.
EntityTagItem parseEntityTag(std::string_view text);

// RFC 9110 8.8.3.2: strong comparison needs both tags strong; weak compares
// the opaque parts alone.
bool strongMatch(const EntityTagItem& a, const EntityTagItem& b);
bool weakMatch(const EntityTagItem& a, const EntityTagItem& b);

}  // namespace qv
