// The If header and entity-tag lists: what is accepted, written out again,
// reads back the same; the condition fields are evaluated without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/EntityTagList.h"
#include "support/Preconditions.h"
#include "webdav/DAVIfHeader.h"

namespace {

std::string written(const qv::IfHeader& header) {
  std::string text;
  for (const qv::IfList& list : header.lists) {
    if (list.resourceTag) text += "<" + *list.resourceTag + "> ";
    text += "(";
    for (const qv::IfCondition& condition : list.conditions) {
      if (condition.negated) text += "Not ";
      text += condition.entityTag ? "[" + condition.value + "]" : "<" + condition.value + ">";
      text += " ";
    }
    text += ") ";
  }
  return text;
}

bool same(const qv::IfHeader& a, const qv::IfHeader& b) {
  if (a.lists.size() != b.lists.size()) return false;
  for (size_t i = 0; i < a.lists.size(); ++i) {
    const auto& x = a.lists[i];
    const auto& y = b.lists[i];
    if (x.resourceTag != y.resourceTag || x.conditions.size() != y.conditions.size()) return false;
    for (size_t k = 0; k < x.conditions.size(); ++k) {
      const auto& c = x.conditions[k];
      const auto& d = y.conditions[k];
      if (c.negated != d.negated || c.entityTag != d.entityTag || c.value != d.value) return false;
    }
  }
  return true;
}

std::string written(const qv::EntityTagList& list) {
  if (list.any) return "*";
  // Joined without a final separator: only the last element may hold a
  // quote that is never closed.
  std::string text;
  for (const qv::EntityTagItem& tag : list.tags) {
    if (!text.empty()) text += ", ";
    text += (tag.weak ? "W/" : "") + tag.opaque;
  }
  // A list of the one element "*" (from ", *") is not the "*" that matches any.
  return text == "*" ? ", *" : text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (std::optional<qv::IfHeader> header = qv::parseIfHeader(input)) {
    if (header->lists.empty()) abort();
    for (const qv::IfList& list : header->lists)
      if (list.conditions.empty()) abort();
    std::optional<qv::IfHeader> again = qv::parseIfHeader(written(*header));
    if (!again || !same(*header, *again)) abort();
    if (std::optional<std::string> token = header->firstStateToken();
        token && !header->submitsStateToken(*token))
      abort();
  }

  qv::EntityTagList list = qv::parseEntityTagList(input);
  for (const qv::EntityTagItem& tag : list.tags)
    if (tag.opaque.empty()) abort();
  qv::EntityTagList again = qv::parseEntityTagList(written(list));
  if (again.any != list.any || again.tags.size() != list.tags.size()) abort();
  for (size_t i = 0; i < list.tags.size(); ++i)
    if (again.tags[i].weak != list.tags[i].weak || again.tags[i].opaque != list.tags[i].opaque)
      abort();

  // The whole input as each condition field, against a tag it may name.
  qv::FileValidators current;
  current.entityTag = list.tags.empty() ? "\"x\"" : list.tags.front().opaque;
  current.lastModified = current.lastChanged = 784111777;
  std::string field(input);
  for (const char* method : {"GET", "PUT"}) {
    qv::evaluatePreconditions(method, {field, std::nullopt, std::nullopt, std::nullopt}, &current);
    qv::evaluatePreconditions(method, {std::nullopt, field, std::nullopt, field}, &current);
    qv::evaluatePreconditions(method, {std::nullopt, std::nullopt, field, field}, nullptr);
  }
  qv::ifRangeMatches(input, current);
  return 0;
}
