#include "webdav/PUTResponse.h"

#include "platform/Log.h"
#include "webdav/DAVFileOps.h"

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
  bool stored = false;
  if (!isFolder(filePath)) {
    // Either way the destination is replaced in one step, or left untouched.
    if (const Data* data = std::get_if<Data>(&body)) {
      stored = writeFileAtomically(filePath, *data);
    } else {
      stored = moveFileIntoPlace(std::get<BodyFile>(body).path, filePath);
    }
  }
  if (!stored) {
    QV_LOG_ERROR("Failed writing upload to \"{}\"", filePath);
    status_ = 403;
    return;
  }
  status_ = existed ? 200 : 201;
}

}  // namespace qv
