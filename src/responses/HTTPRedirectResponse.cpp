#include "responses/HTTPRedirectResponse.h"

namespace qv {

HeaderFields HTTPRedirectResponse::httpHeaders() {
  HeaderFields fields;
  fields.set("Location", redirectPath_);
  return fields;
}

}  // namespace qv
