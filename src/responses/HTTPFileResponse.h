#pragma once

#include <memory>
#include <string>

#include "platform/FileHandle.h"
#include "responses/FileAttributes.h"
#include "responses/HTTPResponse.h"
#include "responses/ResponseSink.h"

namespace qv {

// Serves a regular file by blocking reads on the connection's queue.
class HTTPFileResponse : public HTTPResponse {
 public:
  // initWithFilePath:forConnection: — absent when the path resolves to nothing
  // or its attributes cannot be read. The file is opened on first use.
  static std::shared_ptr<HTTPFileResponse> create(const std::string& path,
                                                  ResponseSinkRef connection);
  // For a caller that has just looked the file up: `attributes` are those of
  // the file `path` names (following symbolic links); no further lookup is made.
  static std::shared_ptr<HTTPFileResponse> createWithAttributes(const std::string& path,
                                                                FileAttributes attributes,
                                                                ResponseSinkRef connection);
  ~HTTPFileResponse() override;

  uint64_t contentLength() override { return fileLength_; }
  uint64_t offset() override { return fileOffset_; }
  void setOffset(uint64_t offset) override;
  std::optional<Data> readDataOfLength(uint64_t length) override;
  bool isDone() override { return fileOffset_ == fileLength_; }
  // fileReplyHeaders: the validators, "Content-Type" once set, the sandbox.
  const HeaderFields& httpHeaders() override;
  const FileValidators* validators() override { return &validators_; }
  FileHandlePtr bodyFile() override;
  void setContentType(std::string contentType) { contentType_ = std::move(contentType); }

  const std::string& filePath() const { return filePath_; }
  void abort();

  // Test support: descriptors held open by file responses of either kind.
  static long openDescriptorCount();

 protected:
  HTTPFileResponse() = default;
  bool openFileIfNeeded();

  ResponseSinkRef connection_;
  std::string filePath_;
  uint64_t fileLength_ = 0;
  FileValidators validators_;
  std::string contentType_;
  HeaderFields fields_;
  uint64_t fileOffset_ = 0;
  bool aborted_ = false;
  FileHandlePtr file_;
};

}  // namespace qv
