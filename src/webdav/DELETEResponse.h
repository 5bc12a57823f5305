#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Data.h"
#include "responses/HTTPStatusResponse.h"

namespace qv {

// Removes a file, or a folder with everything below it, while it is created,
// then answers with a status alone.
class DELETEResponse : public HTTPStatusResponse {
 public:
  // initWithFilePath:
  explicit DELETEResponse(const std::string& filePath);
};

}  // namespace qv
