#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "responses/HTTPResponse.h"
#include "support/HeaderFields.h"

namespace qv {

// A reply that is a status and header fields, without a body: a refusal, a
// precondition's answer, or the outcome of work done when the response was
// made (an upload, a deletion).
class HTTPStatusResponse : public HTTPResponse {
 public:
  static std::shared_ptr<HTTPStatusResponse> create(int64_t status, HeaderFields fields = {}) {
    auto response = std::make_shared<HTTPStatusResponse>();
    response->status_ = status;
    response->fields_ = std::move(fields);
    return response;
  }

  uint64_t contentLength() override { return 0; }
  uint64_t offset() override { return 0; }
  void setOffset(uint64_t) override {}
  std::optional<Data> readDataOfLength(uint64_t) override { return std::nullopt; }
  bool isDone() override { return true; }
  int64_t status() override { return status_; }
  const HeaderFields& httpHeaders() override { return fields_; }

 protected:
  int64_t status_ = 200;
  HeaderFields fields_;
};

}  // namespace qv
