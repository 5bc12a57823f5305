#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Data.h"
#include "responses/HTTPResponse.h"
#include "support/HeaderFields.h"

namespace qv::test {

inline HeaderFields headerFields(
    std::initializer_list<std::pair<std::string, std::string>> fields) {
  HeaderFields headers;
  for (const auto& [name, value] : fields) headers.set(name, value);
  return headers;
}

inline std::optional<Data> bodyOf(const std::string& text) {
  return Data::fromString(text);
}

// Everything the response hands out, read in small pieces as a connection
// would, followed by a check that it is then done.
inline std::string readWholeBody(HTTPResponse& response, uint64_t piece = 7) {
  std::string body;
  while (!response.isDone()) {
    std::optional<Data> data = response.readDataOfLength(piece);
    if (!data || data->empty()) break;
    body += data->string();
  }
  return body;
}

struct XMLDocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using XMLDoc = std::unique_ptr<xmlDoc, XMLDocFree>;

// Parses strictly: a document that is not well-formed gives null.
inline XMLDoc parseStrict(const std::string& text) {
  return XMLDoc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

inline bool isElement(const xmlNode* node, const char* name) {
  return node && node->type == XML_ELEMENT_NODE &&
         xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0 && node->ns &&
         xmlStrcmp(node->ns->href, reinterpret_cast<const xmlChar*>("DAV:")) == 0;
}

inline void collectElements(xmlNode* node, const char* name, std::vector<xmlNode*>& found) {
  for (; node; node = node->next) {
    if (isElement(node, name)) found.push_back(node);
    if (node->type == XML_ELEMENT_NODE) collectElements(node->children, name, found);
  }
}

// Every element named `name` (in the DAV: namespace) below `parent`, in
// document order.
inline std::vector<xmlNode*> elements(xmlNode* parent, const char* name) {
  std::vector<xmlNode*> found;
  if (parent) collectElements(parent->children, name, found);
  return found;
}

inline std::string textOf(xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

// Names found in a folder that begin with the hidden prefix of items being
// built beside a destination; none may be left over.
inline std::vector<std::string> leftoverTemporaries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(".qv-", 0) == 0) names.push_back(name);
  }
  return names;
}

}  // namespace qv::test
