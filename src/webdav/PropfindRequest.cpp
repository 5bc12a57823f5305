/*
 * Reads which properties a listing request wants, starting from a request that means "every
 * property" and narrowing it only when the XML says so. A body that is present but unusable gives
 * an absent result, which keeps it distinct from no body at all.
 */
#include "webdav/PropfindRequest.h"

namespace qv {
namespace {

// Document order and duplicates are kept; a null parent gives an empty list.
std::vector<PropertyName> propertyNamesIn(xmlNode* parent) {
  std::vector<PropertyName> names;
  for (xmlNode* node = parent ? parent->children : nullptr; node; node = node->next) {
    if (node->type == XML_ELEMENT_NODE) names.push_back(propertyNameOf(node));
  }
  return names;
}

}  // namespace

std::optional<PropfindRequest> parsePropfindBody(const std::optional<Data>& body) {
  PropfindRequest request;
  if (!body || body->empty()) return request;
  XMLDocumentPtr document = parseWellFormedXMLBody(*body);
  xmlNode* propfind = document ? xmlDocGetRootElement(document.get()) : nullptr;
  if (propfind == nullptr || XMLChildWithName(propfind, "propfind") != propfind) {
    return std::nullopt;
  }
  // "prop" wins over "propname" when both are present. With neither, the kind stays AllProperties,
  // even without an "allprop" element, and a missing "include" adds no names.
  if (xmlNode* prop = XMLChildWithName(propfind->children, "prop")) {
    request.kind = PropfindRequest::Named;
    request.names = propertyNamesIn(prop);
  } else if (XMLChildWithName(propfind->children, "propname")) {
    request.kind = PropfindRequest::Names;
  } else {
    request.names = propertyNamesIn(XMLChildWithName(propfind->children, "include"));
  }
  return request;
}

}  // namespace qv
