#pragma once

#include <optional>
#include <vector>

#include "platform/Data.h"
#include "webdav/DAVXml.h"

namespace qv {

// What the body of a PROPFIND request asks for (RFC 4918 9.1): every property
// (no body, or "allprop", plus the ones named in "include"), the names alone
// ("propname"), or the properties named in "prop".
struct PropfindRequest {
  enum Kind { AllProperties, Names, Named } kind = AllProperties;
  std::vector<PropertyName> names;  // for Named, and the "include" list
};

// Absent when the body is to be refused: not well-formed XML, or no
// "propfind" document. An absent or empty body asks for every property.
std::optional<PropfindRequest> parsePropfindBody(const std::optional<Data>& body);

}  // namespace qv
