/*
 * Splits an entity tag condition field into its tags and compares tags by the strong and weak
 * rules. Quotes stay part of each tag throughout, so both sides of a comparison must carry them.
 */
#include "support/EntityTagList.h"

#include "support/Text.h"

namespace qv {

EntityTagItem parseEntityTag(std::string_view text) {
  EntityTagItem item;
  // A bare "W/" has no tag after it and is kept whole, as a strong item.
  if (text.size() > 2 && text.substr(0, 2) == "W/") {
    item.weak = true;
    text.remove_prefix(2);
  }
  item.opaque = std::string(text);
  return item;
}

EntityTagList parseEntityTagList(std::string_view field) {
  EntityTagList list;
  field = trimBlanks(field);
  if (field == "*") {
    list.any = true;
    return list;
  }
  // Commas may appear inside a quoted tag, so split outside quotes only.
  size_t start = 0;
  bool quoted = false;
  // Runs one step past the last character so that the final element is stored too. The field
  // "a,b", W/"c" gives two items, the second weak.
  for (size_t i = 0; i <= field.size(); ++i) {
    if (i < field.size() && field[i] == '"') quoted = !quoted;
    if (i == field.size() || (field[i] == ',' && !quoted)) {
      std::string_view element = trimBlanks(field.substr(start, i - start));
      if (!element.empty()) list.tags.push_back(parseEntityTag(element));
      start = i + 1;
    }
  }
  return list;
}

bool strongMatch(const EntityTagItem& a, const EntityTagItem& b) {
  return !a.weak && !b.weak && a.opaque == b.opaque;
}

bool weakMatch(const EntityTagItem& a, const EntityTagItem& b) {
  return a.opaque == b.opaque;
}

}  // namespace qv
