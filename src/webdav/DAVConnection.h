#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "http/HTTPConnection.h"
#include "webdav/FileOutputStream.h"
#include "webdav/PUTResponse.h"
#include "webdav/PartialUpdate.h"
#include "webdav/RunJournal.h"

namespace qv {

// The connection class of the WebDAV server: supports the WebDAV methods,
// collects request bodies (in memory when small, in a temporary file when
// large or chunked) and answers each request with the matching response.
class DAVConnection : public HTTPConnection {
 public:
  // Bodies announced up to this size are held in memory.
  static constexpr uint64_t kMaxInMemoryBodySize = 1024 * 1024;
  // The XML bodies of PROPFIND, PROPPATCH, MKCOL and LOCK are read whole into memory:
  // a larger one is refused with 413 (before it is read when its length is
  // announced, once it outgrows the limit when it comes in chunks).
  static constexpr uint64_t kMaxXMLBodySize = 1024 * 1024;

  DAVConnection(std::shared_ptr<TcpSocket> socket, HTTPConfigPtr config);
  ~DAVConnection() override;

  bool supportsMethodAtPath(const std::string& method,
                            const std::optional<std::string>& path) override;
  bool expectsRequestBodyFromMethodAtPath(const std::string& method,
                                          const std::optional<std::string>& path) override;
  void handleUnknownMethod(const std::string& method) override;
  bool admitRequest(bool bodyFollows) override;
  std::optional<int> refuseRequestBody(const std::string& method, uint64_t contentLength) override;
  void prepareForBodyWithSize(uint64_t contentLength) override;
  void processBodyData(Data piece) override;
  FileHandlePtr requestBodyFile() override;
  void requestBodyFileFailed(int error) override;
  void finishBody() override;
  void finishResponse() override;
  HTTPResponsePtr httpResponseForMethodURI(const std::string& method,
                                           const std::optional<std::string>& path) override;
  // The mapped path, in the normalization form an existing item has it
  // (NameNormalization), for every method.
  std::optional<std::string> filePathForURIAllowDirectory(const std::optional<std::string>& uri,
                                                          bool allowDirectory) override;

 private:
  // The bytes of a body held in memory, or the path of the temporary file
  // that receives a body that is not.
  using RequestBody = std::variant<std::vector<uint8_t>, std::string>;

  // A 412 reply when If-Match, If-None-Match or If-Unmodified-Since do not
  // hold for the target; nothing when the request may go ahead.
  HTTPResponsePtr refuseFailedPrecondition(const std::string& method,
                                           const std::optional<std::string>& path);
  // Whether the target is the still empty file that a lock submitted in
  // this request's If header created.
  bool isUntouchedLockCreation(const std::string& filePath);
  // The page of a folder without an index file, for people with a browser.
  HTTPResponsePtr folderPageResponseFor(const std::string& folderFilePath);
  // GET and HEAD: the file with its validators and media type, or 304/412
  // when the request's conditions say so; a folder's index file or page.
  HTTPResponsePtr fileResponseForMethodURI(const std::string& method,
                                           const std::optional<std::string>& path);
  // GET or HEAD of a folder with "?download=zip": its tree as one archive;
  // null for every other request.
  HTTPResponsePtr zipDownloadResponse(const std::string& method,
                                      const std::optional<std::string>& path);
  HTTPResponsePtr putResponseForURI(const std::optional<std::string>& path);
  // PATCH, and PUT with Content-Range: `body` written into the file at `range`.
  HTTPResponsePtr partialUpdate(const std::string& filePath, const UpdateRange& range,
                                const std::variant<Data, PUTResponse::BodyFile>& body, bool isPut);
  HTTPResponsePtr davResponseForMethodURI(const std::string& method,
                                          const std::optional<std::string>& path);
  // Read-only share: whether the request's method would change it, and the
  // answer to OPTIONS that lists only the reading methods.
  bool refusesAsReadOnly(const std::string& method) const;
  HTTPResponsePtr readOnlyOptionsResponse() const;
  // A response made on the worker pool by `maker`.
  HTTPResponsePtr deferred(std::function<HTTPResponsePtr()> maker);
  bool expectsXMLBody() const;
  static bool carriesXMLBody(const std::string& method);
  // Closes the stream if one is open, keeping its failure, then removes the
  // temporary body file if there is one and drops the body.
  void releaseRequestBody();
  // The body file, unless the upload renamed it into place: removed where it
  // is now, also when a move of its folder carried it elsewhere.
  void removeRequestBodyFile();

  std::optional<RequestBody> requestContentBody_;
  std::unique_ptr<FileOutputStream> requestContentStream_;
  // The body file kept on disk, in the run's journal, and a descriptor that
  // follows it (O_PATH) to find it after a move of its folder.
  std::optional<JournaledItem> requestBodyItem_;
  int requestBodyLocator_ = -1;
  int requestContentStreamError_ = 0;
  bool requestContentTooLarge_ = false;
};

}  // namespace qv
