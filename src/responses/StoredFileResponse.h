#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/FileHandle.h"
#include "responses/FileReplyHeaders.h"
#include "responses/HTTPResponse.h"
#include "responses/ResponseSink.h"
#include "support/FileAttributes.h"

namespace qv {

// What both file responses are: the stored file at a path, with the length
// and validators it had when the response was made, the reply fields that
// describe it, the offset the connection has reached, and the descriptor,
// opened on first use. How the bytes are read is the derived class's.
class StoredFileResponse : public HTTPResponse {
 public:
  uint64_t contentLength() override { return fileLength_; }
  uint64_t offset() override { return fileOffset_; }
  bool isDone() override { return fileOffset_ == fileLength_; }
  // fileReplyHeaders: the validators, "Content-Type" once set, the sandbox.
  const HeaderFields& httpHeaders() override;
  const FileValidators* validators() override { return &validators_; }
  FileHandlePtr bodyFile() override;
  void setContentType(std::string contentType) { contentType_ = std::move(contentType); }

  const std::string& filePath() const { return filePath_; }
  // Tells the connection that the body failed; nothing more is read.
  virtual void abort();

  // Test support: descriptors held open by file responses of any kind.
  static long openDescriptorCount();

 protected:
  StoredFileResponse() = default;
  // The one way a file response takes its file. `path` is served as named:
  // a symbolic link is followed when the file is looked up and opened, so it
  // is served with its target's length and bytes, and typed by its own name.
  // `attributes` are those a lookup of `path` has just given, or absent to
  // look now. False when the path is empty or names nothing.
  bool initWithFile(const std::string& path, std::optional<FileAttributes> attributes,
                    ResponseSinkRef connection);
  // Opens the file for the first read; a file that cannot be opened aborts.
  bool openFileIfNeeded();

  ResponseSinkRef connection_;
  std::string filePath_;
  uint64_t fileLength_ = 0;
  FileValidators validators_;
  std::string contentType_;
  HeaderFields fields_;
  // The connection's position: the next byte it takes.
  uint64_t fileOffset_ = 0;
  // Set wherever the failure is found (a read may fail off the connection's
  // queue), read by the connection.
  std::atomic<bool> aborted_{false};
  FileHandlePtr file_;
};

}  // namespace qv
