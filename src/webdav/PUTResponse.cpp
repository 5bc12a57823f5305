#include "webdav/PUTResponse.h"

#include <cerrno>
#include <cstring>

#include "platform/Log.h"
#include "support/EntityTag.h"
#include "webdav/DAVFileOps.h"
#include "webdav/DAVPath.h"

namespace {
constexpr qv::LogLevel kLogLevel = qv::LogLevel::Warn;
constexpr int kLogContext = qv::kLogContextServer;
}  // namespace

namespace qv {

PUTResponse::PUTResponse(const std::string& filePath, const HeaderFields& headers,
                         const Data& bodyData) {
  initWithFilePathHeadersBody(filePath, headers, bodyData);
}

PUTResponse::PUTResponse(const std::string& filePath, const HeaderFields& headers,
                         const BodyFile& bodyFile) {
  initWithFilePathHeadersBody(filePath, headers, bodyFile);
}

void PUTResponse::initWithFilePathHeadersBody(const std::string& filePath,
                                              const HeaderFields& headers,
                                              const std::variant<Data, BodyFile>& body) {
  if (headers.has("Content-Range")) {
    QV_LOG_ERROR("Content-Range not supported for upload to \"{}\"", filePath);
    status_ = 400;
    return;
  }
  bool existed = itemExists(filePath);
  // What the client must change before the upload can succeed: a folder in
  // the way, or no folder to put the file in (RFC 4918 9.7.1).
  if (isFolder(filePath) || !isFolder(parentPath(filePath))) {
    QV_LOG_ERROR("Failed writing upload to \"{}\": {}", filePath,
                 existed ? "a folder is in the way" : "the folder does not exist");
    status_ = 409;
    return;
  }
  // Either way the destination is replaced in one step, or left untouched.
  bool stored = false;
  if (const Data* data = std::get_if<Data>(&body)) {
    stored = writeFileAtomically(filePath, *data);
  } else {
    stored = moveFileIntoPlace(std::get<BodyFile>(body).path, filePath);
  }
  if (!stored) {
    int error = errno;
    QV_LOG_ERROR("Failed writing upload to \"{}\": {}", filePath, std::strerror(error));
    status_ = statusForStoreError(error);
    return;
  }
  status_ = existed ? 200 : 201;
  // The validators of what was stored, so the client can make its next
  // change conditional on them.
  if (std::optional<FileValidators> validators = validatorsForPath(filePath)) {
    headers_.set("ETag", validators->entityTag);
    headers_.set("Last-Modified", validators->lastModifiedText);
  }
}

int PUTResponse::statusForStoreError(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return 507;  // Insufficient Storage: the client may retry once there is room
    case EACCES:
    case EPERM:
      return 403;
    default:
      return 500;
  }
}

}  // namespace qv
