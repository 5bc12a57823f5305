#include "webdav/PUTResponse.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/Log.h"
#include "support/EntityTag.h"
#include "support/Path.h"
#include "webdav/DAVFileOps.h"

#define QV_LOG_LEVEL Warn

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
  // Either way the destination is replaced in one step, or left untouched;
  // a time the client keeps is the file's from the moment it is there.
  std::optional<timespec> modified = clientModificationTime(headers);
  bool stored = false;
  if (const Data* data = std::get_if<Data>(&body)) {
    stored = writeFileAtomically(filePath, *data, modified);
  } else {
    stored = moveFileIntoPlace(std::get<BodyFile>(body).path, filePath, modified);
  }
  if (!stored) {
    int error = errno;
    QV_LOG_ERROR("Failed writing upload to \"{}\": {}", filePath, std::strerror(error));
    status_ = statusForStoreError(error);
    return;
  }
  status_ = existed ? 200 : 201;
  // Sync clients send the time, then take this answer as the sign that the
  // server kept it and need not be told again.
  if (modified) fields_.set("X-OC-MTime", "accepted");
  // The validators of what was stored, so the client can make its next
  // change conditional on them.
  if (std::optional<FileValidators> validators = validatorsForPath(filePath)) {
    fields_.set("ETag", validators->entityTag);
    fields_.set("Last-Modified", validators->lastModifiedText);
  }
}

std::optional<timespec> PUTResponse::clientModificationTime(const HeaderFields& headers) {
  std::optional<std::string> field = headers.get("X-OC-Mtime");
  if (!field) return std::nullopt;
  std::string_view text = *field;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
  int64_t seconds = 0;
  auto [end, error] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  if (whole.empty() || whole.front() == '-' || error != std::errc() ||
      end != whole.data() + whole.size()) {
    return std::nullopt;
  }
  if (point != std::string_view::npos &&
      (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string_view::npos)) {
    return std::nullopt;
  }
  long nanoseconds = 0;
  for (size_t i = 0; i < 9; ++i)
    nanoseconds = nanoseconds * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  return timespec{static_cast<time_t>(seconds), nanoseconds};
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
