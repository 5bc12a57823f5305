#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/EntityTag.h"
#include "support/EntityTagList.h"

namespace qv {

// Conditional requests (RFC 9110 13.1, 13.2) as a pure decision: the request's
// condition fields against the target's current state.

// The four condition fields of a request, absent when not sent.
struct ConditionFields {
  std::optional<std::string> ifMatch;
  std::optional<std::string> ifNoneMatch;
  std::optional<std::string> ifModifiedSince;
  std::optional<std::string> ifUnmodifiedSince;
};

enum class PreconditionOutcome {
  Proceed,             // carry out the method
  NotModified,         // 304, for GET and HEAD only
  PreconditionFailed,  // 412, nothing is changed
};

// The evaluation order of RFC 9110 13.2.2. current is null when no item
// exists at the target. GET and HEAD get 304 where other methods get 412;
// If-Modified-Since is looked at for GET and HEAD only. Date fields that do not
// parse are ignored, as the RFC asks. The caller evaluates only when the
// reply would otherwise be a success (2xx) or a 412.
PreconditionOutcome evaluatePreconditions(std::string_view method, const ConditionFields& fields,
                                          const FileValidators* current);

// RFC 9110 13.1.5: true when a Range may be honoured. An entity tag must match
// strongly; a date must equal the current modification time exactly, and the
// file must not have changed in any way after that second. A field
// that is neither never matches, so the whole representation is sent.
bool ifRangeMatches(std::string_view field, const FileValidators& current);

}  // namespace qv
