#pragma once

#include <cstdint>
#include <optional>

#include "responses/HTTPResponse.h"

namespace qv {

// A reply that is a status alone: no body and no extra header fields. The
// WebDAV upload and deletion responses do their work when they are created
// and then answer like this.
class HTTPStatusResponse : public HTTPResponse {
 public:
  uint64_t contentLength() override { return 0; }
  uint64_t offset() override { return 0; }
  void setOffset(uint64_t) override {}
  std::optional<Data> readDataOfLength(uint64_t) override { return std::nullopt; }
  bool isDone() override { return true; }
  int64_t status() override { return status_; }

 protected:
  int64_t status_ = 200;
};

}  // namespace qv
