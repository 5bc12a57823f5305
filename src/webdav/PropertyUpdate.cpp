/*
 * Turns the XML body of a property change into a flat list of instructions, each already sorted by
 * what it would change. parsePropertyUpdate walks the "set" and "remove" elements in document
 * order and asks targetOf about every property it finds there. Nothing is applied or refused here:
 * a protected property or an unreadable time is still listed, so the caller can answer for it. The
 * instructions point into the parsed document, which travels in the same result and must outlive
 * their use.
 */
#include "webdav/PropertyUpdate.h"

#include "support/HttpDate.h"

namespace qv {
namespace {

constexpr const char* kMicrosoftNamespace = "urn:schemas-microsoft-com:";

// The live properties of the listing, which nobody sets.
constexpr const char* kLivePropertyNames[] = {
    "resourcetype",  "creationdate",  "getcontentlength",      "getcontenttype",  "getetag",
    "supportedlock", "lockdiscovery", "quota-available-bytes", "quota-used-bytes"};

// The answer depends on the direction too. Setting Win32LastModifiedTime gives ModificationTime,
// while removing it falls through to DeadProperty; removing getlastmodified gives Protected. An
// unlisted "DAV:" name such as displayname is also a DeadProperty.
PropertyTarget targetOf(const PropertyName& name, bool set) {
  if (name.ns == "DAV:") {
    // Windows and others set the modification time through this one.
    if (name.local == "getlastmodified")
      return set ? PropertyTarget::ModificationTime : PropertyTarget::Protected;
    for (const char* live : kLivePropertyNames) {
      if (name.local == live) return PropertyTarget::Protected;
    }
  }
  if (name.ns == kMicrosoftNamespace && set) {
    // Windows sets a file's times after copying it. The others it sets
    // (creation time, attributes) are kept as they are given.
    if (name.local == "Win32LastModifiedTime") return PropertyTarget::ModificationTime;
    if (name.local == "Win32LastAccessTime") return PropertyTarget::AccessTime;
  }
  return PropertyTarget::DeadProperty;
}

}  // namespace

std::optional<PropertyUpdate> parsePropertyUpdate(const std::optional<Data>& body) {
  PropertyUpdate update;
  if (body) update.document = parseWellFormedXMLBody(*body);
  xmlNode* root = update.document ? xmlDocGetRootElement(update.document.get()) : nullptr;
  // Passing the root itself checks its name: the search must come back with that very node.
  if (root == nullptr || XMLChildWithName(root, "propertyupdate") != root) return std::nullopt;
  for (xmlNode* node = root->children; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    bool set = xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>("set")) == 0;
    bool remove = xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>("remove")) == 0;
    if (!set && !remove) continue;
    xmlNode* prop = XMLChildWithName(node->children, "prop");
    for (xmlNode* element = prop ? prop->children : nullptr; element; element = element->next) {
      if (element->type != XML_ELEMENT_NODE) continue;
      PropertyInstruction instruction;
      instruction.name = propertyNameOf(element);
      instruction.set = set;
      instruction.element = element;
      instruction.target = targetOf(instruction.name, set);
      // targetOf gives the two time targets only when setting, so a removal never has its text
      // parsed.
      if (instruction.target == PropertyTarget::ModificationTime ||
          instruction.target == PropertyTarget::AccessTime) {
        std::optional<std::string> text = XMLTextOfNode(element->children);
        instruction.time = text ? parseHttpDate(*text) : std::nullopt;
      }
      update.instructions.push_back(std::move(instruction));
    }
  }
  // A document without any instruction gives an empty list, not an absent result.
  return update;
}

}  // namespace qv
