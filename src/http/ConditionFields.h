#pragma once

#include "support/HeaderFields.h"
#include "support/Preconditions.h"

namespace qv {

// The condition fields of a request, for evaluatePreconditions.
inline ConditionFields conditionFieldsOf(const HeaderFields& headers) {
  return {headers.get("If-Match"), headers.get("If-None-Match"), headers.get("If-Modified-Since"),
          headers.get("If-Unmodified-Since")};
}

}  // namespace qv
