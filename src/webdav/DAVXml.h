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

// Parses a body that must be well-formed XML with well-formed namespaces:
// absent when it is not. No network access, no external DTD, no entity
// substitution; blank text is kept, as it may be part of a property's value.
XMLDocumentPtr parseWellFormedXMLBody(const Data& body);

// A property's name: its namespace URI (empty for none) and local name.
struct PropertyName {
  std::string ns;
  std::string local;
  bool operator==(const PropertyName&) const = default;
};

// The name of an element node.
PropertyName propertyNameOf(const xmlNode* element);

// An empty element naming a property, for a multistatus document whose
// prefix "D" is bound to "DAV:": "<D:getetag/>", "<P:color xmlns:P=\"urn:x\"/>",
// "<color/>" for a name without a namespace.
std::string propertyNameElement(const PropertyName& name);

// The element `element` (a property with its value) as a self-contained XML
// fragment: every namespace it uses declared on it, and the xml:lang in force
// where it stood, so that it means the same wherever it is inserted.
std::string serializedElement(xmlNode* element);

// The first element on the sibling chain starting at `first` whose local name
// is `name` (namespaces are not consulted); null when there is none.
xmlNode* XMLChildWithName(xmlNode* first, const char* name);

// The text of a text or CDATA node; absent for any other kind of node, so an
// entity reference is never expanded.
std::optional<std::string> XMLTextOfNode(const xmlNode* node);

// Escapes the five characters that XML reserves in text and attribute values.
std::string XMLEscaped(std::string_view text);

}  // namespace qv
