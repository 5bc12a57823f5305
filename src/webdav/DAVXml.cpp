#include "webdav/DAVXml.h"

#include <libxml/parser.h>

#include <climits>
#include <mutex>

#include "support/Text.h"

namespace qv {

namespace {

// The parser's global state is set up once, before any thread parses.
void initialiseParser() {
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
}

struct ParserContextFree {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

struct BufferFree {
  void operator()(xmlBuffer* buffer) const { xmlBufferFree(buffer); }
};

const xmlChar* xmlText(const char* text) {
  return reinterpret_cast<const xmlChar*>(text);
}

}  // namespace

XMLDocumentPtr parseXMLBody(const std::optional<Data>& body) {
  if (!body || body->empty()) return nullptr;
  initialiseParser();
  // Lenient options, plus no network. Entity substitution (XML_PARSE_NOENT)
  // and DTD loading (XML_PARSE_DTDLOAD) stay off: a body cannot make the
  // parser fetch anything or expand entities.
  constexpr int kOptions = XML_PARSE_RECOVER | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                           XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_COMPACT;
  static_assert(kOptions == 67937);
  if (body->size() > static_cast<size_t>(INT_MAX)) return nullptr;
  return XMLDocumentPtr(xmlReadMemory(reinterpret_cast<const char*>(body->bytes()),
                                      static_cast<int>(body->size()), nullptr, nullptr, kOptions));
}

XMLDocumentPtr parseWellFormedXMLBody(const Data& body) {
  if (body.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  initialiseParser();
  std::unique_ptr<xmlParserCtxt, ParserContextFree> context(xmlNewParserCtxt());
  if (!context) return nullptr;
  // Not lenient: an error ends the parse. No network, no DTD loading, no
  // entity substitution.
  constexpr int kOptions = XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET;
  XMLDocumentPtr document(
      xmlCtxtReadMemory(context.get(), reinterpret_cast<const char*>(body.bytes()),
                        static_cast<int>(body.size()), nullptr, nullptr, kOptions));
  if (!document || !context->wellFormed || !context->nsWellFormed) return nullptr;
  // A document type could declare entities that a stored property would then
  // refer to without their declaration: no WebDAV body needs one.
  if (document->intSubset != nullptr) return nullptr;
  return document;
}

PropertyName propertyNameOf(const xmlNode* element) {
  PropertyName name;
  if (element->ns && element->ns->href) name.ns = reinterpret_cast<const char*>(element->ns->href);
  if (element->name) name.local = reinterpret_cast<const char*>(element->name);
  return name;
}

std::string propertyNameElement(const PropertyName& name) {
  // Local names come from parsed documents or are checked to be XML names
  // before they get here.
  if (name.ns == "DAV:") return "<D:" + name.local + "/>";
  if (name.ns.empty()) return "<" + name.local + "/>";
  return "<P:" + name.local + " xmlns:P=\"" + XMLEscaped(name.ns) + "\"/>";
}

std::string serializedElement(xmlNode* element) {
  XMLDocumentPtr document(xmlNewDoc(xmlText("1.0")));
  if (!document) return {};
  // A deep copy into a document of its own: the namespaces it uses that were
  // declared further up are declared on the copy itself.
  xmlNode* copy = xmlDocCopyNode(element, document.get(), 1);
  if (copy == nullptr) return {};
  xmlDocSetRootElement(document.get(), copy);
  if (!xmlHasNsProp(element, xmlText("lang"), XML_XML_NAMESPACE)) {
    if (xmlChar* lang = xmlNodeGetLang(element)) {
      xmlNodeSetLang(copy, lang);
      xmlFree(lang);
    }
  }
  std::unique_ptr<xmlBuffer, BufferFree> buffer(xmlBufferCreate());
  if (!buffer || xmlNodeDump(buffer.get(), document.get(), copy, 0, 0) < 0) return {};
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                     static_cast<size_t>(xmlBufferLength(buffer.get())));
}

xmlNode* XMLChildWithName(xmlNode* first, const char* name) {
  for (xmlNode* node = first; node != nullptr; node = node->next) {
    if (node->type == XML_ELEMENT_NODE &&
        xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0) {
      return node;
    }
  }
  return nullptr;
}

std::optional<std::string> XMLTextOfNode(const xmlNode* node) {
  if (node == nullptr || (node->type != XML_TEXT_NODE && node->type != XML_CDATA_SECTION_NODE) ||
      node->content == nullptr) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(node->content));
}

std::string XMLEscaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  while (!text.empty()) {
    char c = text.front();
    size_t length = utf8SequenceLength(text, 0);
    bool forbiddenControl =
        static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
    if (length == 0 || forbiddenControl) {
      // Neither malformed UTF-8 nor control characters may appear in an XML
      // document, escaped or not: they become the replacement character.
      escaped += "\xEF\xBF\xBD";
      text.remove_prefix(length == 0 ? 1 : length);
      continue;
    }
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return escaped;
}

}  // namespace qv
