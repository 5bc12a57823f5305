#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webdav/DAVXml.h"

namespace qv {

// The dead properties of files and folders: properties a client set that the
// server only keeps. Each lives in an extended attribute of the item itself,
// so it follows the item through renames and goes when the item is removed.
// The attribute's name is "user.dav.{<namespace>}<local name>", with "%",
// "{", "}" and every byte outside printable ASCII percent-encoded, so any
// namespace URI fits and every name maps back; its value is the property
// element as XML (DAVXml's serializedElement), returned to clients as it is.
//
// Every call works on the item itself, never through a symbolic link, and
// answers 0 or an errno value: ENOTSUP where the file system keeps no user
// attributes, E2BIG or ENOSPC where there is no room for one more.
namespace DeadProperties {

// The attribute name of a property; absent when it is longer than a file
// system takes.
std::optional<std::string> attributeNameFor(const PropertyName& name);

// The property an attribute name stands for; absent for attributes that are
// not dead properties, or whose local name is no XML name.
std::optional<PropertyName> propertyNameFor(std::string_view attributeName);

// The value of the property, or absent with the reason in `error` (ENODATA
// when the item has no such property).
std::optional<std::string> read(const std::string& path, const PropertyName& name, int& error);

int write(const std::string& path, const PropertyName& name, const std::string& value);

// Removing a property the item does not have succeeds.
int remove(const std::string& path, const PropertyName& name);

// Every dead property of the item with its value (the values only with
// `withValues`), in no particular order. Values that are not a well-formed
// element are passed over: the attribute may have been written by something
// else than this server. Empty where the file system keeps no attributes.
std::vector<std::pair<PropertyName, std::string>> all(const std::string& path, bool withValues);

// Copies the dead properties of the item at `from`, if there is one, to the
// item at `to`: a file's new bytes, about to take its place, keep its
// properties, as the resource stays the same.
void carryOver(const std::string& from, const std::string& to);

// Copies the user attributes of the item at `source` (dead properties and
// any other) to the item at `destination`, and for a folder those of every
// item below it to its counterpart below `destination`. A file system that
// cannot hold them is no error: the copy is still a copy of the bytes.
void copyAll(const std::string& source, const std::string& destination, bool withMembers);

}  // namespace DeadProperties
}  // namespace qv
