#include "support/Preconditions.h"

#include "support/HttpDate.h"

namespace qv {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

EntityTagItem parseItem(std::string_view text) {
  EntityTagItem item;
  if (text.size() > 2 && text.substr(0, 2) == "W/") {
    item.weak = true;
    text.remove_prefix(2);
  }
  item.opaque = std::string(text);
  return item;
}

bool isGetOrHead(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

EntityTagItem currentTag(const FileValidators& current) {
  return {false, current.entityTag};
}

// If-Match: true when "*" and the item exists, or any listed tag matches strongly.
bool ifMatchHolds(std::string_view field, const FileValidators* current) {
  EntityTagList list = parseEntityTagList(field);
  if (!current) return false;
  if (list.any) return true;
  for (const auto& tag : list.tags) {
    if (strongMatch(tag, currentTag(*current))) return true;
  }
  return false;
}

// If-None-Match: false when "*" and the item exists, or any listed tag matches weakly.
bool ifNoneMatchHolds(std::string_view field, const FileValidators* current) {
  EntityTagList list = parseEntityTagList(field);
  if (!current) return true;
  if (list.any) return false;
  for (const auto& tag : list.tags) {
    if (weakMatch(tag, currentTag(*current))) return false;
  }
  return true;
}

}  // namespace

EntityTagList parseEntityTagList(std::string_view field) {
  EntityTagList list;
  field = trim(field);
  if (field == "*") {
    list.any = true;
    return list;
  }
  // Commas may appear inside a quoted tag, so split outside quotes only.
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i <= field.size(); ++i) {
    if (i < field.size() && field[i] == '"') quoted = !quoted;
    if (i == field.size() || (field[i] == ',' && !quoted)) {
      std::string_view element = trim(field.substr(start, i - start));
      if (!element.empty()) list.tags.push_back(parseItem(element));
      start = i + 1;
    }
  }
  return list;
}

bool strongMatch(const EntityTagItem& a, const EntityTagItem& b) {
  return !a.weak && !b.weak && a.opaque == b.opaque;
}

bool weakMatch(const EntityTagItem& a, const EntityTagItem& b) {
  return a.opaque == b.opaque;
}

PreconditionOutcome evaluatePreconditions(std::string_view method, const ConditionFields& fields,
                                          const FileValidators* current) {
  // Step 1 and 2: the lost-update guards.
  if (fields.ifMatch) {
    if (!ifMatchHolds(*fields.ifMatch, current)) return PreconditionOutcome::PreconditionFailed;
  } else if (fields.ifUnmodifiedSince && current) {
    auto date = parseHttpDate(*fields.ifUnmodifiedSince);
    if (date && current->lastModified > *date) return PreconditionOutcome::PreconditionFailed;
  }
  // Step 3 and 4: the cache validations.
  if (fields.ifNoneMatch) {
    if (!ifNoneMatchHolds(*fields.ifNoneMatch, current)) {
      return isGetOrHead(method) ? PreconditionOutcome::NotModified
                                 : PreconditionOutcome::PreconditionFailed;
    }
  } else if (fields.ifModifiedSince && isGetOrHead(method) && current) {
    auto date = parseHttpDate(*fields.ifModifiedSince);
    if (date && current->lastModified <= *date) return PreconditionOutcome::NotModified;
  }
  return PreconditionOutcome::Proceed;
}

bool ifRangeMatches(std::string_view field, const FileValidators& current) {
  field = trim(field);
  if (!field.empty() && (field.front() == '"' || field.substr(0, 2) == "W/")) {
    return strongMatch(parseItem(field), currentTag(current));
  }
  // A date stands for the bytes only while nothing has changed the file
  // since: a rewrite that restored the old modification time has not.
  auto date = parseHttpDate(field);
  return date && *date == current.lastModified && current.lastChanged <= *date;
}

}  // namespace qv
