#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/Data.h"
#include "responses/HTTPResponse.h"

namespace qv {

// Serves bytes already in memory. The pieces it hands out are views into its
// buffer, so nothing is copied between the response and the socket.
class HTTPDataResponse : public HTTPResponse {
 public:
  // initWithData:
  static std::shared_ptr<HTTPDataResponse> create(Data data) {
    return std::make_shared<HTTPDataResponse>(std::move(data));
  }
  explicit HTTPDataResponse(Data data) : data_(std::move(data)) {}

  uint64_t contentLength() override { return data_.size(); }
  uint64_t offset() override { return offset_; }
  void setOffset(uint64_t offset) override { offset_ = offset; }
  std::optional<Data> readDataOfLength(uint64_t length) override;
  bool isDone() override { return offset_ == data_.size(); }

 private:
  uint64_t offset_ = 0;
  Data data_;
};

}  // namespace qv
