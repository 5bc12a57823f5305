#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <variant>

#include "platform/Data.h"
#include "responses/HTTPStatusResponse.h"
#include "support/HeaderFields.h"

namespace qv {

// Stores an upload at its destination while it is created, then answers with
// a status alone.
class PUTResponse : public HTTPStatusResponse {
 public:
  // The path of a temporary file that holds a body too large for memory.
  struct BodyFile {
    std::string path;
  };

  // initWithFilePath:headers:bodyData:
  PUTResponse(const std::string& filePath, const HeaderFields& headers, const Data& bodyData);
  // initWithFilePath:headers:bodyFile:
  PUTResponse(const std::string& filePath, const HeaderFields& headers, const BodyFile& bodyFile);

  // The status of an upload the file system refused with `error` (errno):
  // 507 for a full disk or quota, 403 for a permission refusal, 500 else.
  static int statusForStoreError(int error);

  // The modification time a client asks the stored file to keep, from
  // "X-OC-Mtime" (seconds since the epoch, a fraction allowed); absent when
  // the field is missing or not such a number, which is then ignored.
  static std::optional<timespec> clientModificationTime(const HeaderFields& headers);

  // ETag and Last-Modified of the stored file.

 private:
  // initWithFilePath:headers:body:
  void initWithFilePathHeadersBody(const std::string& filePath, const HeaderFields& headers,
                                   const std::variant<Data, BodyFile>& body);
};

}  // namespace qv
