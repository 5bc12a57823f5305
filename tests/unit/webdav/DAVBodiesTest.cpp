// The XML bodies of PROPFIND, PROPPATCH and LOCK, read into what they ask for.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "webdav/LockInfo.h"
#include "webdav/PropertyUpdate.h"
#include "webdav/PropfindRequest.h"

namespace qv {
namespace {

// Keeps a request without a body (null) apart from one with an empty body (""), so the tables
// below can cover both.
std::optional<Data> body(const char* text) {
  if (text == nullptr) return std::nullopt;
  return Data::fromString(std::string(text));
}

TEST(PropfindBody, WhatIsAskedFor) {
  using K = PropfindRequest::Kind;
  struct Case {
    const char* body;
    std::optional<K> kind;  // absent: refused
    // Expected in document order. Besides the properties asked for by name, it holds those that
    // "include" adds to AllProperties.
    std::vector<PropertyName> names;
  };
  // No body and an empty body both mean all properties, but an empty "prop" element is Named with
  // no names, so the kind cannot be derived from an empty list. A name is a pair of namespace and
  // local name: with the prefix D bound to "DAV:", an unprefixed "bare" has the namespace "".
  // Refused are broken XML, another root element, an undeclared prefix and a document type that
  // declares an entity.
  const Case cases[] = {
      {nullptr, K::AllProperties, {}},
      {"", K::AllProperties, {}},
      {"<propfind xmlns=\"DAV:\"><allprop/></propfind>", K::AllProperties, {}},
      {"<D:propfind xmlns:D=\"DAV:\"><D:propname/></D:propfind>", K::Names, {}},
      {"<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getetag/><x:c xmlns:x=\"urn:x\"/>"
       "<bare/></D:prop></D:propfind>",
       K::Named,
       {{"DAV:", "getetag"}, {"urn:x", "c"}, {"", "bare"}}},
      {"<propfind xmlns=\"DAV:\"><allprop/><include><quota-used-bytes/></include></propfind>",
       K::AllProperties,
       {{"DAV:", "quota-used-bytes"}}},
      // "prop" wins over "propname", wherever it stands.
      {"<propfind xmlns=\"DAV:\"><propname/><prop><a/></prop></propfind>",
       K::Named,
       {{"DAV:", "a"}}},
      {"<propfind xmlns=\"DAV:\"><prop/></propfind>", K::Named, {}},
      {"<propfind><prop>text<!-- c --><a/></prop></propfind>", K::Named, {{"", "a"}}},
      {"<propfind xmlns=\"DAV:\"><prop><a/></prop>", std::nullopt, {}},  // not well-formed
      {"<propertyupdate xmlns=\"DAV:\"/>", std::nullopt, {}},
      {"<x:propfind xmlns:y=\"DAV:\"/>", std::nullopt, {}},  // an undeclared prefix
      {"<!DOCTYPE propfind [<!ENTITY e \"x\">]><propfind/>", std::nullopt, {}},
      {"plain text", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body ? c.body : "(no body)");
    std::optional<PropfindRequest> request = parsePropfindBody(body(c.body));
    // Must hold before the request is read, because a refused body leaves nothing to dereference.
    ASSERT_EQ(request.has_value(), c.kind.has_value());
    if (!request) continue;
    EXPECT_EQ(request->kind, *c.kind);
    EXPECT_EQ(request->names, c.names);
  }
}

TEST(PropertyUpdateBody, InstructionsInDocumentOrder) {
  using T = PropertyTarget;
  // What one property element should turn into. The target depends on both the name and the set
  // flag, so the same name can lead to different targets.
  struct Expected {
    PropertyName name;
    bool set;
    T target;
    // Filled where the value was read as a date; absent for removals and for a date that cannot be
    // read.
    std::optional<time_t> time;
  };
  struct Case {
    const char* body;
    bool accepted;
    std::vector<Expected> instructions;
  };
  // Setting "getlastmodified" targets the modification time, but removing it is Protected. Setting
  // "Win32LastAccessTime" targets the access time, while removing it is treated as a dead
  // property. The value "yesterday" is no HTTP date, yet the body is accepted and the instruction
  // simply carries no time. The date in the other rows is 784111777 seconds after the start of
  // 1970. An element other than "set" or "remove" is skipped and leaves an empty list, whereas a
  // missing or empty body is refused, unlike with PROPFIND.
  const Case cases[] = {
      {"<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:schemas-microsoft-com:\">"
       "<D:set><D:prop><Z:Win32LastModifiedTime>Sun, 06 Nov 1994 08:49:37 GMT"
       "</Z:Win32LastModifiedTime><x:color xmlns:x=\"urn:x\">red</x:color></D:prop></D:set>"
       "<D:remove><D:prop><x:size xmlns:x=\"urn:x\"/><D:getlastmodified/></D:prop></D:remove>"
       "</D:propertyupdate>",
       true,
       {{{"urn:schemas-microsoft-com:", "Win32LastModifiedTime"},
         true,
         T::ModificationTime,
         784111777},
        {{"urn:x", "color"}, true, T::DeadProperty, std::nullopt},
        {{"urn:x", "size"}, false, T::DeadProperty, std::nullopt},
        {{"DAV:", "getlastmodified"}, false, T::Protected, std::nullopt}}},
      {"<propertyupdate xmlns=\"DAV:\"><set><prop><getlastmodified>yesterday</getlastmodified>"
       "<getetag>x</getetag></prop></set></propertyupdate>",
       true,
       {{{"DAV:", "getlastmodified"}, true, T::ModificationTime, std::nullopt},
        {{"DAV:", "getetag"}, true, T::Protected, std::nullopt}}},
      {"<propertyupdate xmlns=\"DAV:\" xmlns:Z=\"urn:schemas-microsoft-com:\"><set><prop>"
       "<Z:Win32LastAccessTime>Sun, 06 Nov 1994 08:49:37 GMT</Z:Win32LastAccessTime>"
       "<Z:Win32CreationTime>x</Z:Win32CreationTime></prop></set>"
       "<remove><prop><Z:Win32LastAccessTime/></prop></remove></propertyupdate>",
       true,
       {{{"urn:schemas-microsoft-com:", "Win32LastAccessTime"}, true, T::AccessTime, 784111777},
        {{"urn:schemas-microsoft-com:", "Win32CreationTime"}, true, T::DeadProperty, std::nullopt},
        {{"urn:schemas-microsoft-com:", "Win32LastAccessTime"},
         false,
         T::DeadProperty,
         std::nullopt}}},
      {"<propertyupdate xmlns=\"DAV:\"><other><prop><a/></prop></other></propertyupdate>",
       true,
       {}},
      {"<propertyupdate xmlns=\"DAV:\"><set><prop><a></prop></set></propertyupdate>", false, {}},
      {"<propfind xmlns=\"DAV:\"/>", false, {}},
      {"", false, {}},
      {nullptr, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body ? c.body : "(no body)");
    std::optional<PropertyUpdate> update = parsePropertyUpdate(body(c.body));
    ASSERT_EQ(update.has_value(), c.accepted);
    if (!update) continue;
    // Ends the test on a different count, since the loop below indexes both lists with the same i.
    ASSERT_EQ(update->instructions.size(), c.instructions.size());
    for (size_t i = 0; i < c.instructions.size(); ++i) {
      const PropertyInstruction& got = update->instructions[i];
      EXPECT_EQ(got.name, c.instructions[i].name);
      EXPECT_EQ(got.set, c.instructions[i].set);
      EXPECT_EQ(got.target, c.instructions[i].target);
      EXPECT_EQ(got.time, c.instructions[i].time);
      // The element must be there before its name is read. Comparing that name with the stored one
      // proves that each instruction points to its own element and not to a neighbour.
      ASSERT_NE(got.element, nullptr);
      EXPECT_EQ(propertyNameOf(got.element), got.name);
    }
  }
}

TEST(LockBody, KindAndOwner) {
  struct Case {
    const char* body;
    std::optional<LockInfo> expected;  // absent: no document, maybe a refresh
  };
  // Three outcomes are kept apart: no document at all, a document with another root (hasLockInfo
  // is false), and a lockinfo whose missing parts stay absent. The owner is the text inside "href"
  // with its entities resolved, so "me &amp; you" becomes "me & you"; the row with bare text in
  // "owner" yields none. The white space around "shared" does not count. The unclosed document is
  // accepted here, while parsePropfindBody refuses one.
  const Case cases[] = {
      {"<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
       "<D:locktype><D:write/></D:locktype><D:owner><D:href>me &amp; you</D:href></D:owner>"
       "</D:lockinfo>",
       LockInfo{true, "exclusive", "write", "me & you"}},
      {"<lockinfo xmlns=\"DAV:\">\n  <lockscope> <shared/> </lockscope>\n</lockinfo>",
       LockInfo{true, "shared", std::nullopt, std::nullopt}},
      {"<lockinfo><owner>plain</owner></lockinfo>",
       LockInfo{true, std::nullopt, std::nullopt, std::nullopt}},
      // Read leniently: an unclosed document still says what it asks for.
      {"<lockinfo><lockscope><exclusive/></lockscope><locktype><write/>",
       LockInfo{true, "exclusive", "write", std::nullopt}},
      {"<propfind/>", LockInfo{false, std::nullopt, std::nullopt, std::nullopt}},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body ? c.body : "(no body)");
    std::optional<LockInfo> info = parseLockInfo(body(c.body));
    // An absent result is compared first, and the loop then moves on, so the field checks below
    // run on a result that exists.
    ASSERT_EQ(info.has_value(), c.expected.has_value());
    if (!info) continue;
    EXPECT_EQ(info->hasLockInfo, c.expected->hasLockInfo);
    EXPECT_EQ(info->scope, c.expected->scope);
    EXPECT_EQ(info->type, c.expected->type);
    EXPECT_EQ(info->owner, c.expected->owner);
  }
}

}  // namespace
}  // namespace qv
