/*
 * Sets the "Location" field on first request and reuses it afterwards.
 */
#include "responses/HTTPRedirectResponse.h"

namespace qv {

const HeaderFields& HTTPRedirectResponse::httpHeaders() {
  if (fields_.empty()) fields_.set("Location", redirectPath_);
  return fields_;
}

}  // namespace qv
