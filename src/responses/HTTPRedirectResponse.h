/*
 * Carries the redirect target from construction to httpHeaders, which passes it on exactly as
 * given. A zero length and an isDone that is true from the start mean there is no body to wait
 * for.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "responses/HTTPResponse.h"

namespace qv {

// Answers with 302 and a "Location" field; the reply is the header block alone.
class HTTPRedirectResponse : public HTTPResponse {
 public:
  // initWithPath:
  static std::shared_ptr<HTTPRedirectResponse> create(std::string path) {
    return std::make_shared<HTTPRedirectResponse>(std::move(path));
  }
  explicit HTTPRedirectResponse(std::string path) : redirectPath_(std::move(path)) {}

  uint64_t contentLength() override { return 0; }
  uint64_t offset() override { return 0; }
  void setOffset(uint64_t) override {}
  // No bytes will follow and no sink is kept to announce any.
  std::optional<Data> readDataOfLength(uint64_t) override { return std::nullopt; }
  bool isDone() override { return true; }

  int64_t status() override { return 302; }
  const HeaderFields& httpHeaders() override;

  const std::string& redirectPath() const { return redirectPath_; }

 private:
  std::string redirectPath_;
  // Empty until httpHeaders first runs; a member because that method returns a reference.
  HeaderFields fields_;
};

}  // namespace qv
