#pragma once

#include <memory>
#include <optional>
#include <string>

#include "responses/StoredFileResponse.h"

namespace qv {

// Serves a regular file by blocking reads on the connection's queue: for
// files small enough that a read takes a moment.
class HTTPFileResponse : public StoredFileResponse {
 public:
  // Absent when the path names nothing (see StoredFileResponse::initWithFile).
  static std::shared_ptr<HTTPFileResponse> create(
      const std::string& path, ResponseSinkRef connection,
      std::optional<FileAttributes> attributes = std::nullopt);

  void setOffset(uint64_t offset) override;
  std::optional<Data> readDataOfLength(uint64_t length) override;

 private:
  HTTPFileResponse() = default;
};

}  // namespace qv
