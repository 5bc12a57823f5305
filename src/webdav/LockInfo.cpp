/*
 * Parses the body into an XML document and picks the lock's scope, type and owner out of its
 * "lockinfo" element. The results are copied into strings, so they outlive the document, which is
 * freed on return.
 */
#include "webdav/LockInfo.h"

#include "webdav/DAVXml.h"

namespace qv {
namespace {

// The local name of the first child of the element `name` below `parent`.
std::optional<std::string> firstChildName(xmlNode* parent, const char* name) {
  xmlNode* element = XMLChildWithName(parent->children, name);
  // A missing or empty element gives nullopt; "<D:exclusive/>" inside gives "exclusive", without
  // its prefix.
  if (element == nullptr || element->children == nullptr || element->children->name == nullptr) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(element->children->name));
}

}  // namespace

std::optional<LockInfo> parseLockInfo(const std::optional<Data>& body) {
  XMLDocumentPtr document = parseXMLBody(body);
  if (!document) return std::nullopt;
  LockInfo lock;
  xmlNode* lockinfo = XMLChildWithName(document->children, "lockinfo");
  if (lockinfo == nullptr) return lock;
  lock.hasLockInfo = true;
  lock.scope = firstChildName(lockinfo, "lockscope");
  lock.type = firstChildName(lockinfo, "locktype");
  xmlNode* owner = XMLChildWithName(lockinfo->children, "owner");
  xmlNode* href = owner ? XMLChildWithName(owner->children, "href") : nullptr;
  // An owner written as plain text, with no "href", leaves the field absent.
  if (href != nullptr) lock.owner = XMLTextOfNode(href->children);
  return lock;
}

}  // namespace qv
