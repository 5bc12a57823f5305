#include "webdav/DeadProperties.h"

#include <libxml/tree.h>
#include <sys/xattr.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>

#include "platform/Data.h"
#include "platform/Log.h"
#include "support/FileAttributes.h"
#include "support/Url.h"

#define QV_LOG_LEVEL Warn

namespace qv::DeadProperties {
namespace {

// The property "color" in namespace "urn:x" is stored as "user.dav.{urn:x}color". The shorter
// prefix below also matches these names, so copying by it takes properties along with other user
// attributes.
constexpr std::string_view kPrefix = "user.dav.";
constexpr std::string_view kUserPrefix = "user.";

// Braces are escaped so that the first "}" in an attribute name ends the namespace, and "%" so
// that decoding is unambiguous.
bool needsEscape(unsigned char byte) {
  return byte <= 0x20 || byte >= 0x7F || byte == '%' || byte == '{' || byte == '}';
}

void appendEscaped(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (needsEscape(byte)) {
      // Byte 0xC3 becomes "%C3": the high four bits pick "C", the low four "3".
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
}

// The names of the item's extended attributes, NUL-separated; empty when it
// has none or cannot have any.
std::string attributeNames(const std::string& path) {
  std::string names;
  // The size is asked for first and the list fetched second, so the list can grow in between;
  // after three such attempts the item counts as having no attributes.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size <= 0) return {};
    names.resize(static_cast<size_t>(size));
    size = ::llistxattr(path.c_str(), names.data(), names.size());
    if (size >= 0) {
      names.resize(static_cast<size_t>(size));
      return names;
    }
    if (errno != ERANGE) return {};  // ERANGE: one was added meanwhile
  }
  return {};
}

std::optional<std::string> attributeValue(const std::string& path, const char* attribute,
                                          int& error) {
  // Same two-step read as for the names. `error` is set only when no value is returned, so callers
  // must not look at it otherwise.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ssize_t size = ::lgetxattr(path.c_str(), attribute, nullptr, 0);
    if (size < 0) break;
    std::string value(static_cast<size_t>(size), '\0');
    size = ::lgetxattr(path.c_str(), attribute, value.data(), value.size());
    if (size >= 0) {
      value.resize(static_cast<size_t>(size));
      return value;
    }
    if (errno != ERANGE) break;  // ERANGE: it grew meanwhile
  }
  error = errno;
  return std::nullopt;
}

// Whether a stored value is the property's element, well-formed and fit to
// stand inside another document (no XML declaration, no document type), as
// this server stores them.
bool isPropertyElement(const std::string& value, const PropertyName& name) {
  // The parser accepts an XML declaration, but one is not allowed in the middle of a document,
  // hence the test on the raw text. It also refuses a value that begins with a comment.
  if (!value.starts_with('<') || value.starts_with("<?") || value.starts_with("<!")) return false;
  XMLDocumentPtr document = parseWellFormedXMLBody(Data::fromString(value));
  xmlNode* element = document ? xmlDocGetRootElement(document.get()) : nullptr;
  return element != nullptr && propertyNameOf(element) == name;
}

void forEachAttribute(const std::string& names, auto&& body) {
  // For "a\0b\0" the body gets "a", then "b"; start is then 4, the size, so the final NUL yields
  // no empty name. The views point into `names`.
  for (size_t start = 0; start < names.size();) {
    size_t end = names.find('\0', start);
    if (end == std::string::npos) end = names.size();
    body(std::string_view(names).substr(start, end - start));
    start = end + 1;
  }
}

// Copies the item's attributes whose names begin with `prefix`.
void copyAttributesOfItem(const std::string& source, const std::string& destination,
                          std::string_view prefix) {
  // User attributes are only for files and folders, never links.
  std::optional<FileAttributes> info = fileAttributesAtPath(source, FollowLinks::No);
  if (!info || info->isLink()) return;
  std::string names = attributeNames(source);
  forEachAttribute(names, [&](std::string_view attribute) {
    if (!attribute.starts_with(prefix)) return;
    std::string name(attribute);
    int error = 0;
    std::optional<std::string> value = attributeValue(source, name.c_str(), error);
    if (!value) return;
    if (::lsetxattr(destination.c_str(), name.c_str(), value->data(), value->size(), 0) != 0 &&
        errno != ENOTSUP) {
      QV_LOG_WARN("DeadProperties: Could not copy \"{}\" of \"{}\" to \"{}\" (errno {})", name,
                  source, destination, errno);
    }
  });
}

}  // namespace

std::optional<std::string> attributeNameFor(const PropertyName& name) {
  std::string attribute(kPrefix);
  attribute += '{';
  appendEscaped(attribute, name.ns);
  attribute += '}';
  appendEscaped(attribute, name.local);
  // The limit applies to the escaped name. Of Linux's 255 bytes the prefix and braces take 11,
  // leaving 244, and an escaped byte uses three of them.
  if (attribute.size() > XATTR_NAME_MAX) return std::nullopt;
  return attribute;
}

std::optional<PropertyName> propertyNameFor(std::string_view attribute) {
  if (!attribute.starts_with(kPrefix)) return std::nullopt;
  attribute.remove_prefix(kPrefix.size());
  if (!attribute.starts_with('{')) return std::nullopt;
  // In "{urn:x}color" the brace is at 6, so the namespace is the 5 characters from 1 and the local
  // name starts at 7. "{}color" gives an empty namespace, which is valid; an empty local name is
  // not.
  size_t close = attribute.find('}');
  if (close == std::string_view::npos) return std::nullopt;
  std::optional<std::string> ns = percentDecode(attribute.substr(1, close - 1), false);
  std::optional<std::string> local = percentDecode(attribute.substr(close + 1), false);
  if (!ns || !local || local->empty()) return std::nullopt;
  // The name goes into documents as it is: it must be an XML name.
  if (xmlValidateNCName(reinterpret_cast<const xmlChar*>(local->c_str()), 0) != 0) {
    return std::nullopt;
  }
  return PropertyName{std::move(*ns), std::move(*local)};
}

std::optional<std::string> read(const std::string& path, const PropertyName& name, int& error) {
  std::optional<std::string> attribute = attributeNameFor(name);
  if (!attribute) {
    error = ENODATA;  // never stored under a name that long
    return std::nullopt;
  }
  std::optional<std::string> value = attributeValue(path, attribute->c_str(), error);
  // A value that something else has overwritten is reported like a missing property, but left in
  // place.
  if (value && !isPropertyElement(*value, name)) {
    error = ENODATA;
    return std::nullopt;
  }
  return value;
}

// Returns 0 or an errno value, and replaces an earlier value. The value is not checked here: one
// that isPropertyElement refuses would be stored, yet read would report it as missing.
int write(const std::string& path, const PropertyName& name, const std::string& value) {
  std::optional<std::string> attribute = attributeNameFor(name);
  if (!attribute) return ENAMETOOLONG;
  if (::lsetxattr(path.c_str(), attribute->c_str(), value.data(), value.size(), 0) != 0) {
    return errno;
  }
  return 0;
}

int remove(const std::string& path, const PropertyName& name) {
  std::optional<std::string> attribute = attributeNameFor(name);
  if (!attribute) return 0;  // never stored
  if (::lremovexattr(path.c_str(), attribute->c_str()) != 0) {
    // Not there, or nowhere to be: either way the item lacks it now.
    if (errno == ENODATA || errno == ENOTSUP) return 0;
    return errno;
  }
  return 0;
}

std::vector<std::pair<PropertyName, std::string>> all(const std::string& path, bool withValues) {
  std::vector<std::pair<PropertyName, std::string>> properties;
  std::string names = attributeNames(path);
  forEachAttribute(names, [&](std::string_view attribute) {
    std::optional<PropertyName> name = propertyNameFor(attribute);
    if (!name) return;
    std::string value;
    // Without values the stored elements are not looked at, so the list can name a property that
    // read, or a call with values, would leave out.
    if (withValues) {
      int error = 0;
      std::optional<std::string> stored =
          attributeValue(path, std::string(attribute).c_str(), error);
      if (!stored || !isPropertyElement(*stored, *name)) return;
      value = std::move(*stored);
    }
    properties.emplace_back(std::move(*name), std::move(value));
  });
  return properties;
}

// Takes only the properties, and only those of the item itself, whereas copyAll takes every user
// attribute it can read.
void carryOver(const std::string& from, const std::string& to) {
  copyAttributesOfItem(from, to, kPrefix);
}

void copyAll(const std::string& source, const std::string& destination, bool withMembers) {
  copyAttributesOfItem(source, destination, kUserPrefix);
  if (!withMembers) return;
  std::optional<FileAttributes> info = fileAttributesAtPath(source, FollowLinks::No);
  if (!info || !info->isFolder()) return;
  namespace fs = std::filesystem;
  std::error_code error;
  fs::recursive_directory_iterator members(source, error);
  for (; !error && members != fs::recursive_directory_iterator(); members.increment(error)) {
    fs::path relative = members->path().lexically_relative(source);
    copyAttributesOfItem(members->path().string(), (fs::path(destination) / relative).string(),
                         kUserPrefix);
  }
}

}  // namespace qv::DeadProperties
