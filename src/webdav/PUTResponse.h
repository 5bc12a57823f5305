#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "http/HeaderFields.h"
#include "platform/Data.h"
#include "responses/HTTPResponse.h"

namespace qv {

// Stores an upload at its destination while it is created, then answers with
// a status alone.
class PUTResponse : public HTTPResponse {
 public:
  // The path of a temporary file that holds a body too large for memory.
  struct BodyFile {
    std::string path;
  };

  // initWithFilePath:headers:bodyData:
  PUTResponse(const std::string& filePath, const HeaderFields& headers, const Data& bodyData);
  // initWithFilePath:headers:bodyFile:
  PUTResponse(const std::string& filePath, const HeaderFields& headers, const BodyFile& bodyFile);

  uint64_t contentLength() override { return 0; }
  uint64_t offset() override { return 0; }
  void setOffset(uint64_t) override {}
  std::optional<Data> readDataOfLength(uint64_t) override { return std::nullopt; }
  bool isDone() override { return true; }
  int64_t status() override { return status_; }

 private:
  // initWithFilePath:headers:body:
  void initWithFilePathHeadersBody(const std::string& filePath, const HeaderFields& headers,
                                   const std::variant<Data, BodyFile>& body);

  int64_t status_ = 200;
};

}  // namespace qv
