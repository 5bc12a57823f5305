#include "webdav/DAVConnection.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "http/ConditionFields.h"
#include "http/HTTPConnectionLimits.h"
#include "page/FolderPageResponse.h"
#include "platform/Assert.h"
#include "platform/Log.h"
#include "platform/Uuid.h"
#include "responses/FileResponses.h"
#include "responses/HTTPDeferredResponse.h"
#include "responses/HTTPStatusResponse.h"
#include "support/EntityTag.h"
#include "support/FileAttributes.h"
#include "support/MediaTypes.h"
#include "support/Preconditions.h"
#include "support/Text.h"
#include "support/Url.h"
#include "webdav/DAVFileOps.h"
#include "webdav/DAVIfHeader.h"
#include "webdav/DAVLockCreatedFiles.h"
#include "webdav/DAVMethods.h"
#include "webdav/DAVResponse.h"
#include "webdav/DAVTemporaryItems.h"
#include "webdav/DELETEResponse.h"
#include "webdav/NameNormalization.h"
#include "webdav/PUTResponse.h"
#include "webdav/PartialUpdate.h"

#define QV_LOG_LEVEL Warn

namespace {

// The size the base connection announces for a chunked body.
constexpr uint64_t kChunkedBodySize = UINT64_MAX;

bool isOneOf(const std::string& method, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* name) { return method == name; });
}

std::string temporaryBodyFilePath() {
  return qv::requestBodyFolder() + "/" + qv::uuidString();
}

// The path a descriptor's file has now, wherever it was moved.
std::optional<std::string> currentPathOf(int fd) {
  if (fd < 0) return std::nullopt;
  char buffer[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(length));
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
}  // namespace

namespace qv {

DAVConnection::DAVConnection(std::shared_ptr<TcpSocket> socket, HTTPConfigPtr config)
    : HTTPConnection(std::move(socket), std::move(config)) {}

DAVConnection::~DAVConnection() {
  // A client that went away mid-upload leaves no temporary file behind.
  releaseRequestBody();
}

bool DAVConnection::supportsMethodAtPath(const std::string& method,
                                         const std::optional<std::string>& path) {
  return isDAVMethod(method) || refusesAsReadOnly(method);
}

void DAVConnection::handleUnknownMethod(const std::string& method) {
  QV_LOG_WARN("HTTP Server: Error 405 - Method Not Allowed: {} ({})", method,
              requestURI().value_or("(null)"));
  // RFC 9110 15.5.6: a 405 names the methods that are answered.
  HeaderFields fields;
  fields.set("Allow", allowedDAVMethods({}, config()->readOnly()));
  sendStatusReply(405, fields, true);
}

bool DAVConnection::expectsRequestBodyFromMethodAtPath(const std::string& method,
                                                       const std::optional<std::string>& path) {
  // A refused method's body is optional and left unread, whatever its kind.
  bool refused = refusesAsReadOnly(method);
  if ((method == "PUT" || method == "PATCH") && !refused) return true;
  if (carriesXMLBody(method) || refused) {
    // The body is optional (RFC 9112 6.3): it is there when it is announced,
    // by length or as chunks, and otherwise empty, as in a lock refresh.
    // Chunks left unread would be taken for the next request.
    if (!request()) return false;
    std::optional<std::string> transferEncoding = request()->headerField("Transfer-Encoding");
    return request()->allHeaderFields().has("Content-Length") ||
           (transferEncoding && equalsIgnoringCase(*transferEncoding, "chunked"));
  }
  return false;
}

bool DAVConnection::carriesXMLBody(const std::string& method) {
  return isOneOf(method, {"PROPFIND", "PROPPATCH", "MKCOL", "LOCK"});
}

bool DAVConnection::expectsXMLBody() const {
  return request() && carriesXMLBody(request()->method());
}

std::optional<int> DAVConnection::refuseRequestBody(const std::string& method,
                                                    uint64_t contentLength) {
  if (carriesXMLBody(method) && contentLength != kChunkedBodySize &&
      contentLength > kMaxXMLBodySize) {
    return 413;
  }
  return std::nullopt;
}

void DAVConnection::prepareForBodyWithSize(uint64_t contentLength) {
  QV_ASSERT(!requestContentStream_, "requestContentStream should be nil");
  QV_ASSERT(!requestContentBody_, "requestContentBody should be nil");
  if (expectsXMLBody()) {
    // An XML body is parsed from memory, so it is held in memory. One whose
    // announced length is above the limit was refused before being read
    // (refuseRequestBody); a chunked one is stopped in processBodyData.
    std::vector<uint8_t> buffer;
    if (contentLength != kChunkedBodySize) buffer.reserve(std::min(contentLength, kMaxXMLBodySize));
    requestContentBody_ = std::move(buffer);
  } else if (contentLength <= kMaxInMemoryBodySize) {
    std::vector<uint8_t> buffer;
    buffer.reserve(contentLength);
    requestContentBody_ = std::move(buffer);
  } else {
    // Beside the destination when possible: the final rename then stays on
    // one file system and never copies the body a second time.
    requestContentStream_ = std::make_unique<FileOutputStream>();
    std::optional<std::string> destination = request()->method() == "PUT"
                                                 ? filePathForURIAllowDirectory(requestURI(), true)
                                                 : std::nullopt;
    if (destination && !isFolder(*destination)) {
      requestBodyItem_.emplace(siblingTemporaryItem(*destination));
      if (!requestContentStream_->open(requestBodyItem_->path())) requestBodyItem_.reset();
    }
    if (!requestBodyItem_) {
      requestBodyItem_.emplace(temporaryBodyFilePath());
      if (!requestContentStream_->open(requestBodyItem_->path())) {
        QV_LOG_ERROR("DAVConnection[{}]: Unable to create temporary file \"{}\" (errno {})",
                     static_cast<const void*>(this), requestBodyItem_->path(),
                     requestContentStream_->error());
      }
    }
    if (int fd = requestContentStream_->descriptor(); fd >= 0) {
      requestBodyItem_->identifyDescriptor(fd);
      std::string link = "/proc/self/fd/" + std::to_string(fd);
      requestBodyLocator_ = ::open(link.c_str(), O_PATH | O_CLOEXEC);
    }
    if (contentLength != kChunkedBodySize) requestContentStream_->reserve(contentLength);
    requestContentBody_ = requestBodyItem_->path();
  }
}

void DAVConnection::processBodyData(Data piece) {
  QV_ASSERT(requestContentBody_, "requestContentBody should not be nil");
  if (requestContentStream_) {
    requestContentStream_->write(piece);
    return;
  }
  auto* buffer = std::get_if<std::vector<uint8_t>>(&*requestContentBody_);
  if (buffer == nullptr || requestContentTooLarge_) return;
  if (expectsXMLBody() && buffer->size() + piece.size() > kMaxXMLBodySize) {
    // A chunked XML body that outgrows the limit: stop keeping it.
    requestContentTooLarge_ = true;
    std::vector<uint8_t>().swap(*buffer);
    return;
  }
  buffer->insert(buffer->end(), piece.bytes(), piece.bytes() + piece.size());
}

FileHandlePtr DAVConnection::requestBodyFile() {
  return requestContentStream_ ? requestContentStream_->lend() : nullptr;
}

void DAVConnection::requestBodyFileFailed(int error) {
  if (requestContentStream_) requestContentStream_->fail(error);
}

void DAVConnection::finishBody() {
  QV_ASSERT(requestContentBody_, "requestContentBody should not be nil");
  if (requestContentStream_) {
    requestContentStream_->close();
    requestContentStreamError_ = requestContentStream_->error();
    requestContentStream_.reset();
  }
}

void DAVConnection::releaseRequestBody() {
  requestContentStream_.reset();  // closes the file
  if (requestBodyItem_) {
    removeRequestBodyFile();
    requestBodyItem_.reset();  // finished once gone from its path
  }
  if (requestBodyLocator_ >= 0) ::close(requestBodyLocator_);
  requestBodyLocator_ = -1;
  requestContentBody_.reset();
  requestContentStreamError_ = 0;
  requestContentTooLarge_ = false;
}

void DAVConnection::removeRequestBodyFile() {
  const JournaledItem& item = *requestBodyItem_;
  if (::unlink(item.path().c_str()) == 0 || errno != ENOENT) return;
  // Gone from its path: stored at its destination, or carried off by a move
  // of its folder while it arrived. Only in that case does it still have its
  // temporary name, and only the very file is removed.
  std::optional<std::string> current = currentPathOf(requestBodyLocator_);
  if (!current || baseName(*current) != baseName(item.path())) return;
  std::optional<FileAttributes> attributes = fileAttributesAtPath(*current, FollowLinks::No);
  if (!attributes || attributes->identity != item.identity()) return;
  if (::unlink(current->c_str()) == 0) {
    QV_LOG_WARN(
        "DAVConnection[{}]: Removed the body of a failed upload at \"{}\", where a move of "
        "its folder took it",
        static_cast<const void*>(this), *current);
  }
}

void DAVConnection::finishResponse() {
  releaseRequestBody();
  HTTPConnection::finishResponse();
}

HTTPResponsePtr DAVConnection::httpResponseForMethodURI(const std::string& method,
                                                        const std::optional<std::string>& path) {
  // Items this process is still building are not there for clients: not
  // found.
  if (!RunJournal::shared().isIdle()) {
    std::optional<std::string> target = filePathForURIAllowDirectory(path, true);
    if (target && RunJournal::shared().isUnfinished(*target)) return nullptr;
  }
  // Conditions that do not follow the grammar cannot be evaluated: the
  // request is refused rather than carried out unconditionally.
  std::optional<std::string> ifHeader = request()->headerField("If");
  if (ifHeader && !parseIfHeader(*ifHeader)) {
    QV_LOG_ERROR("Invalid If header \"{}\"", *ifHeader);
    return HTTPStatusResponse::create(400);
  }
  if (isOneOf(method, {"PUT", "PATCH", "DELETE", "COPY", "MOVE"})) {
    if (HTTPResponsePtr refused = refuseFailedPrecondition(method, path)) return refused;
  }
  if (HTTPResponsePtr zip = zipDownloadResponse(method, path)) return zip;
  if (method == "GET" || method == "HEAD") return fileResponseForMethodURI(method, path);
  if (method == "PUT" || method == "PATCH") return putResponseForURI(path);
  if (method == "DELETE") {
    std::optional<std::string> filePath = filePathForURIAllowDirectory(path, true);
    if (!filePath) return nullptr;
    return deferred([filePath = *filePath]() -> HTTPResponsePtr {
      return std::make_shared<DELETEResponse>(filePath);
    });
  }
  if (method == "OPTIONS" && config()->readOnly()) return readOnlyOptionsResponse();
  if (isOneOf(method,
              {"OPTIONS", "PROPFIND", "PROPPATCH", "MKCOL", "MOVE", "COPY", "LOCK", "UNLOCK"})) {
    return davResponseForMethodURI(method, path);
  }
  return nullptr;
}

std::optional<std::string> DAVConnection::filePathForURIAllowDirectory(
    const std::optional<std::string>& uri, bool allowDirectory) {
  std::optional<std::string> path = HTTPConnection::filePathForURIAllowDirectory(uri, true);
  const std::optional<std::string>& root = config()->documentRoot();
  if (!path || !root) return path;
  std::string resolved = existingNormalizationOf(*path, *root);
  if (allowDirectory || !isFolder(resolved)) return resolved;
  for (const std::string& name : directoryIndexFileNames()) {
    std::string candidate = resolved + (resolved.ends_with('/') ? "" : "/") + name;
    std::optional<FileAttributes> attributes = fileAttributesAtPath(candidate);
    if (attributes && !attributes->isFolder()) return candidate;
  }
  return std::nullopt;
}

HTTPResponsePtr DAVConnection::refuseFailedPrecondition(const std::string& method,
                                                        const std::optional<std::string>& path) {
  ConditionFields fields{request()->headerField("If-Match"),
                         request()->headerField("If-None-Match"), std::nullopt,
                         request()->headerField("If-Unmodified-Since")};
  if (!fields.ifMatch && !fields.ifNoneMatch && !fields.ifUnmodifiedSince) return nullptr;
  std::optional<std::string> filePath = filePathForURIAllowDirectory(path, true);
  if (!filePath) return nullptr;
  // Checked against the request's own target as it is now (RFC 9110 13.1):
  // a client that asked not to overwrite, or to change only the version it
  // knows, finds everything as it was.
  std::optional<FileValidators> validators = validatorsForPath(*filePath);
  if (validators && method == "PUT" && fields.ifNoneMatch && !fields.ifMatch &&
      isUntouchedLockCreation(*filePath)) {
    // The empty file this client's own lock made stands for a name that is
    // still free: the upload is the creation it asked for.
    validators.reset();
  }
  if (evaluatePreconditions(method, fields, validators ? &*validators : nullptr) !=
      PreconditionOutcome::PreconditionFailed) {
    return nullptr;
  }
  QV_LOG_ERROR("Precondition failed for {} of \"{}\"", method, *filePath);
  return HTTPStatusResponse::create(412);
}

bool DAVConnection::isUntouchedLockCreation(const std::string& filePath) {
  std::optional<std::string> ifHeader = request()->headerField("If");
  if (!ifHeader) return false;
  std::optional<IfHeader> conditions = parseIfHeader(*ifHeader);
  return conditions && LockCreatedFiles::shared().isUntouchedCreationOfLock(filePath, *conditions);
}

HTTPResponsePtr DAVConnection::fileResponseForMethodURI(const std::string& method,
                                                        const std::optional<std::string>& path) {
  // One lookup for the usual case, a file: only a folder needs the search
  // for its index file.
  std::optional<std::string> filePath = filePathForURIAllowDirectory(path, true);
  if (!filePath) return nullptr;
  std::optional<FileAttributes> info = fileAttributesAtPath(*filePath);
  if (!info) return nullptr;
  if (info->isFolder()) {
    std::optional<std::string> indexPath = filePathForURIAllowDirectory(path, false);
    if (!indexPath) return folderPageResponseFor(*filePath);
    filePath = std::move(indexPath);
    info = fileAttributesAtPath(*filePath);
    if (!info || info->isFolder()) return nullptr;
  }
  HTTPResponsePtr response = fileResponseFor(*filePath, *info, weak_from_this(), clientAddress_);
  if (!response) return nullptr;

  // Decided on the validators the response itself will announce.
  switch (evaluatePreconditions(method, conditionFieldsOf(request()->allHeaderFields()),
                                response->validators())) {
    case PreconditionOutcome::Proceed:
      return response;
    case PreconditionOutcome::NotModified: {
      // RFC 9110 15.4.5: the validators a 200 would carry; a Content-Length,
      // if any, must be the one a 200 would announce.
      HeaderFields fields = response->httpHeaders();
      fields.remove("Content-Type");
      fields.set("Content-Length", std::to_string(response->contentLength()));
      return HTTPStatusResponse::create(304, std::move(fields));
    }
    case PreconditionOutcome::PreconditionFailed:
      return HTTPStatusResponse::create(412);
  }
  return response;
}

HTTPResponsePtr DAVConnection::folderPageResponseFor(const std::string& folderFilePath) {
  const std::optional<std::string>& root = config()->documentRoot();
  if (!root) return nullptr;
  std::string prefix = root->ends_with('/') ? *root : *root + "/";
  if (!folderFilePath.starts_with(prefix)) return nullptr;
  std::string folderPath = "/" + folderFilePath.substr(prefix.size());
  std::optional<QueryParams> query = parseGetParams();
  auto parameter = [&](const char* name) -> std::optional<std::string> {
    if (!query) return std::nullopt;
    auto found = query->find(name);
    return found == query->end() ? std::nullopt : found->second;
  };
  FolderPageOptions options = FolderPageOptions::forQuery(parameter("sort"), parameter("order"));
  // A read-only share offers no controls that could only be refused.
  options.writable = !(config() && config()->readOnly());
  // A large folder takes a while to list: on the worker pool, like PROPFIND.
  return deferred([folderFilePath, folderPath, options]() -> HTTPResponsePtr {
    return FolderPageResponse::create(folderFilePath, folderPath, options);
  });
}

HTTPResponsePtr DAVConnection::putResponseForURI(const std::optional<std::string>& path) {
  std::optional<std::string> filePath = filePathForURIAllowDirectory(path, true);
  if (!filePath) return nullptr;
  const HeaderFields& headers = request()->allHeaderFields();
  // A partial update names where its bytes go: PATCH by X-Update-Range, PUT
  // by Content-Range.
  std::optional<UpdateRange> updateRange;
  bool isPatch = request()->method() == "PATCH";
  if (isPatch) {
    std::optional<std::string> type = headers.get("Content-Type");
    std::string_view mediaType = type ? std::string_view(*type).substr(0, type->find(';')) : "";
    while (!mediaType.empty() && mediaType.back() == ' ') mediaType.remove_suffix(1);
    if (!equalsIgnoringCase(mediaType, kPartialUpdateMediaType)) {
      QV_LOG_ERROR("PATCH of \"{}\" with an unknown body type", *filePath);
      return HTTPStatusResponse::create(415);
    }
    std::optional<std::string> field = headers.get("X-Update-Range");
    if (field) updateRange = parseUpdateRangeField(*field);
    if (!updateRange) return HTTPStatusResponse::create(400);
  } else if (std::optional<std::string> field = headers.get("Content-Range")) {
    updateRange = parseContentRangeField(*field);
    if (!updateRange) return HTTPStatusResponse::create(400);
  }
  if (requestContentBody_) {
    if (auto* buffer = std::get_if<std::vector<uint8_t>>(&*requestContentBody_)) {
      Data body = Data::fromVector(std::move(*buffer));
      if (updateRange) return partialUpdate(*filePath, *updateRange, body, !isPatch);
      return std::make_shared<PUTResponse>(*filePath, headers, body);
    }
    const std::string& bodyFile = std::get<std::string>(*requestContentBody_);
    if (requestContentStreamError_ != 0) {
      // The body never reached the disk whole: storing it would put a
      // truncated file in place of the old one.
      QV_LOG_ERROR("DAVConnection[{}]: Failed writing request body to \"{}\" (errno {})",
                   static_cast<const void*>(this), bodyFile, requestContentStreamError_);
      bool diskFull = requestContentStreamError_ == ENOSPC || requestContentStreamError_ == EDQUOT;
      return HTTPStatusResponse::create(diskFull ? 507 : 500);
    }
    if (updateRange) {
      return partialUpdate(*filePath, *updateRange, PUTResponse::BodyFile{bodyFile}, !isPatch);
    }
    // Storing takes a rename, or a whole copy when the body landed on another
    // file system than its target: that is worker-pool work, not the loop's.
    return deferred([filePath = *filePath, headers, body = PUTResponse::BodyFile{bodyFile}] {
      return std::make_shared<PUTResponse>(filePath, headers, body);
    });
  }
  QV_LOG_ERROR("DAVConnection[{}]: Request body of an unexpected kind",
               static_cast<const void*>(this));
  return HTTPStatusResponse::create(500);
}

HTTPResponsePtr DAVConnection::partialUpdate(const std::string& filePath, const UpdateRange& range,
                                             const std::variant<Data, PUTResponse::BodyFile>& body,
                                             bool isPut) {
  // The whole file is copied before it is patched: that may take long, so
  // it happens on the worker pool. A body file outlives the work: it is
  // removed once the reply is sent, and an open one stays readable.
  return deferred([filePath, range, body, isPut,
                   modified = PUTResponse::clientModificationTime(
                       request()->allHeaderFields())]() -> HTTPResponsePtr {
    return std::make_shared<PartialUpdateResponse>(filePath, range, body, isPut, modified);
  });
}

HTTPResponsePtr DAVConnection::davResponseForMethodURI(const std::string& method,
                                                       const std::optional<std::string>& path) {
  if (requestContentTooLarge_) return HTTPStatusResponse::create(413);
  std::optional<std::string> filePath = filePathForURIAllowDirectory(path, true);
  const std::optional<std::string>& rootPath = config()->documentRoot();
  if (!filePath || !rootPath) return nullptr;

  // The mapped path relative to the root, without a leading separator; empty
  // for the root itself, whose mapped path ends in a separator.
  std::string prefix = rootPath->ends_with('/') ? *rootPath : *rootPath + "/";
  if (!filePath->starts_with(prefix)) return nullptr;
  std::string resourcePath = filePath->substr(prefix.size());

  std::optional<Data> body;
  if (requestContentBody_) {
    auto* buffer = std::get_if<std::vector<uint8_t>>(&*requestContentBody_);
    if (buffer == nullptr) {
      QV_LOG_ERROR("DAVConnection[{}]: Request body of an unexpected kind",
                   static_cast<const void*>(this));
      return HTTPStatusResponse::create(500);
    }
    body = Data::fromVector(std::move(*buffer));
  }
  if (!isOneOf(method, {"PROPFIND", "COPY", "MOVE"}))
    return DAVResponse::create(method, request()->allHeaderFields(), body, resourcePath, *rootPath,
                               isSecureServer());
  // What the work needs is copied: the request is released with the reply.
  return deferred([method, headers = request()->allHeaderFields(), body, resourcePath,
                   rootPath = *rootPath, secure = isSecureServer()]() -> HTTPResponsePtr {
    return DAVResponse::create(method, headers, body, resourcePath, rootPath, secure);
  });
}

HTTPResponsePtr DAVConnection::deferred(std::function<HTTPResponsePtr()> maker) {
  // Work on a whole tree (a copy, a move, a deletion, the listing of a huge
  // folder) can take seconds: it runs on the worker pool, so that the other
  // connections on this connection queue are served meanwhile. Nothing made
  // is answered 404, as the connection answers a missing response. The work
  // takes its client's turn, and is dropped if the client hangs up first.
  HTTPDeferredResponse::Client client;
  if (asyncSocket_) {
    client.address = clientAddress_;
    client.hangup = PeerHangupProbe::forSocket(asyncSocket_->nativeDescriptor());
  }
  return HTTPDeferredResponse::start(std::move(maker), HTTPStatusResponse::create(404),
                                     weak_from_this(), connectionQueue(), std::move(client));
}

}  // namespace qv
