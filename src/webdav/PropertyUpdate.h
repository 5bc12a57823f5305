#pragma once

#include <ctime>
#include <optional>
#include <vector>

#include "platform/Data.h"
#include "webdav/DAVXml.h"

namespace qv {

// What an instruction of a PROPPATCH body changes.
enum class PropertyTarget {
  DeadProperty,      // kept in the item's extended attributes
  ModificationTime,  // Windows' Win32LastModifiedTime, or getlastmodified
  AccessTime,        // Windows' Win32LastAccessTime
  Protected,         // a live property the server computes
};

// One property named in a "set" or "remove" instruction.
struct PropertyInstruction {
  PropertyName name;
  bool set = false;
  xmlNode* element = nullptr;  // the property with its value, in the update's document
  PropertyTarget target = PropertyTarget::DeadProperty;
  // For a time being set: its value, absent when it is no HTTP date.
  std::optional<time_t> time;
};

// The instructions of a "propertyupdate" body (RFC 4918 9.2) in document
// order, and the document their elements belong to.
struct PropertyUpdate {
  XMLDocumentPtr document;
  std::vector<PropertyInstruction> instructions;
};

// Absent when the body is absent, not well-formed XML, or no
// "propertyupdate" document.
std::optional<PropertyUpdate> parsePropertyUpdate(const std::optional<Data>& body);

}  // namespace qv
