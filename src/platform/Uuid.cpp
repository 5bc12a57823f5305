#include "platform/Uuid.h"

#include <uuid/uuid.h>

namespace qv {

std::string uuidString() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_upper(id, text);
  return std::string(text, 36);
}

}  // namespace qv
