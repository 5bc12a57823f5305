#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Data.h"
#include "responses/HTTPResponse.h"

namespace qv {

// Removes a file, or a folder with everything below it, while it is created,
// then answers with a status alone.
class DELETEResponse : public HTTPResponse {
 public:
  // initWithFilePath:
  explicit DELETEResponse(const std::string& filePath);

  uint64_t contentLength() override { return 0; }
  uint64_t offset() override { return 0; }
  void setOffset(uint64_t) override {}
  std::optional<Data> readDataOfLength(uint64_t) override { return std::nullopt; }
  bool isDone() override { return true; }
  int64_t status() override { return status_; }

 private:
  int64_t status_ = 200;
};

}  // namespace qv
