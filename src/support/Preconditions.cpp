#include "support/Preconditions.h"

#include "support/HttpDate.h"
#include "support/Text.h"

namespace qv {
namespace {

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
  field = trimBlanks(field);
  if (!field.empty() && (field.front() == '"' || field.substr(0, 2) == "W/")) {
    return strongMatch(parseEntityTag(field), currentTag(current));
  }
  // A date stands for the bytes only while nothing has changed the file
  // since: a rewrite that restored the old modification time has not.
  auto date = parseHttpDate(field);
  return date && *date == current.lastModified && current.lastChanged <= *date;
}

}  // namespace qv
