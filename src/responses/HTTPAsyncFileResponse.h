#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileHandle.h"
#include "platform/SerialQueue.h"
#include "responses/HTTPResponse.h"
#include "responses/ResponseSink.h"

namespace qv {

// Serves a regular file without ever reading it on the connection's queue:
// a connection on plain TCP has the socket send the file itself (bodyFile);
// otherwise each piece the connection asks for is read by a task posted to
// the response's own serial queue (the connection never waits for it), then
// handed over through responseHasAvailableData. Regular
// files have no readiness events on Linux, so a read task posted to the read
// queue stands in for the read-readiness source: it is "resumed" by posting it
// for an outstanding request and "suspended" after each read.
class HTTPAsyncFileResponse : public HTTPResponse {
 public:
  static std::shared_ptr<HTTPAsyncFileResponse> create(const std::string& path,
                                                       ResponseSinkRef connection);
  ~HTTPAsyncFileResponse() override;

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
  void connectionDidClose() override;

  const std::string& filePath() const { return filePath_; }
  void abort();

 protected:
  HTTPAsyncFileResponse() = default;
  // Shared by create() and derived classes: false when creation fails.
  bool initWithFilePath(const std::string& path, ResponseSinkRef connection);
  bool openFileIfNeeded();
  void pauseReadSource() { readSourceSuspended_ = true; }
  void resumeReadSource();
  void cancelReadSource();
  // Runs on the read queue when a read is outstanding.
  void readHandler();
  // Turns the bytes read into the piece handed to the connection; runs on the
  // read queue. A derived class may hold bytes back across reads.
  virtual void processReadBuffer();
  void notifyConnection();
  void closeDescriptor();
  // The first `length` bytes of the read buffer as a piece, without a copy:
  // the buffer's storage goes with the piece and the read buffer takes over
  // that of an earlier piece when it is free. A download thus reuses two or
  // three buffers instead of allocating one per piece.
  Data handOverReadBuffer(size_t length);

  ResponseSinkRef connection_;
  std::string filePath_;
  uint64_t fileLength_ = 0;
  FileValidators validators_;
  std::string contentType_;
  HeaderFields fields_;
  uint64_t fileOffset_ = 0;
  uint64_t readOffset_ = 0;
  bool aborted_ = false;
  std::optional<Data> data_;
  FileHandlePtr file_;
  std::vector<uint8_t> readBuffer_;  // size() is readBufferSize
  uint64_t readBufferOffset_ = 0;
  // The storage of the last piece handed over; taken back for the next read
  // once the connection has let go of it.
  std::shared_ptr<std::vector<uint8_t>> handedOver_;
  uint64_t readRequestLength_ = 0;
  QueuePtr readQueue_;  // made for the first read: a file the socket sends needs none
  bool readSourceSuspended_ = true;
  bool readSourceCancelled_ = false;
  // A read has been asked of the read queue and has not been handed over yet
  // (nor aborted): until then the read queue owns readBuffer_ and data_.
  std::atomic<bool> readOutstanding_{false};
  bool closing_ = false;  // connection side: the close has been posted
};

}  // namespace qv
