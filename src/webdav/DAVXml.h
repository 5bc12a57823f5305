#pragma once

#include <libxml/tree.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Data.h"

namespace qv {

struct XMLDocumentDeleter {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
using XMLDocumentPtr = std::unique_ptr<xmlDoc, XMLDocumentDeleter>;

// Parses a request body from memory, leniently (recovering from errors,
// without error output, without blank text nodes) and safely: no network
// access, no external DTD and no entity substitution. Absent for an absent or
// empty body and for one that yields no document.
XMLDocumentPtr parseXMLBody(const std::optional<Data>& body);

// The first element on the sibling chain starting at `first` whose local name
// is `name` (namespaces are not consulted); null when there is none.
xmlNode* XMLChildWithName(xmlNode* first, const char* name);

// The text of a text or CDATA node; absent for any other kind of node, so an
// entity reference is never expanded.
std::optional<std::string> XMLTextOfNode(const xmlNode* node);

// Escapes the five characters that XML reserves in text and attribute values.
std::string XMLEscaped(std::string_view text);

}  // namespace qv
