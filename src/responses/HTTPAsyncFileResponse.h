#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "responses/StoredFileResponse.h"

namespace qv {

// Serves a regular file without ever reading it on the connection's queue:
// a connection on plain TCP has the socket send the file itself (bodyFile);
// otherwise (TLS, several ranges) the file is read on the worker pool, one
// job per piece in the client's turn, so that a large download neither holds
// a loop thread nor passes other clients' work on the pool.
//
// One read is outstanding at a time, so pieces come in order. A plain file
// (made by create) reads ahead: while the connection sends one piece, the
// next is read, and no more. A derived class that turns the bytes read into
// pieces of its own (processReadBuffer) reads only when it is asked.
//
// Who owns what: while a read is outstanding (readOutstanding_) the reading
// job owns readOffset_, readBuffer_, readBufferOffset_, readRequestLength_
// and data_; from the hand-over on they are the connection's again. The
// rest is the connection's. docs/threading.md has the whole picture.
class HTTPAsyncFileResponse : public StoredFileResponse {
 public:
  // `client` (the peer address) is whose turn the reads take on the worker
  // pool. `attributes` as for StoredFileResponse::initWithFile.
  static std::shared_ptr<HTTPAsyncFileResponse> create(
      const std::string& path, ResponseSinkRef connection, std::string client = {},
      std::optional<FileAttributes> attributes = std::nullopt);
  ~HTTPAsyncFileResponse() override;

  void setOffset(uint64_t offset) override;
  std::optional<Data> readDataOfLength(uint64_t length) override;
  void connectionDidClose() override;
  void abort() override;

  // The largest piece read at once, and the most read ahead of what the
  // connection has taken: large enough that a piece's turn on the pool costs
  // little against sending it.
  static constexpr uint64_t kReadPieceSize = 1024 * 1024;

  // Test support: reads made on the worker pool's threads, and elsewhere.
  static long readsOnWorkerPool();
  static long readsOffWorkerPool();

 protected:
  HTTPAsyncFileResponse() = default;
  // Shared by create() and derived classes: false when creation fails.
  bool initWithFilePath(const std::string& path, ResponseSinkRef connection);
  // Reads again for the outstanding request once processReadBuffer returns;
  // called by the reading job (from processReadBuffer) when the bytes so far
  // make no piece yet.
  void resumeReadSource();
  // Turns the bytes read into the piece handed to the connection (data_);
  // runs in the reading job. A derived class may hold bytes back across
  // reads.
  virtual void processReadBuffer();
  // Ends the outstanding read: the piece and the buffer are the connection's
  // again, and the connection hears of it.
  void notifyConnection();
  // The first `length` bytes of the read buffer as a piece, without a copy:
  // the buffer's storage goes with the piece, and the read buffer takes over
  // the storage of an earlier piece once that has been sent. A download thus
  // reuses two or three buffers instead of allocating one per piece.
  Data handOverReadBuffer(size_t length);

  uint64_t readOffset_ = 0;  // where the next read starts
  std::optional<Data> data_;
  std::vector<uint8_t> readBuffer_;  // size() is the buffer's capacity
  uint64_t readBufferOffset_ = 0;
  uint64_t readRequestLength_ = 0;
  std::atomic<bool> readOutstanding_{false};

 private:
  // Where the reading job notes that resumeReadSource was called.
  bool* readAgain_ = nullptr;
  class BufferShelf;

  // Connection side: hands the reading job a request for `length` bytes.
  void postRead(uint64_t length);
  // Connection side: posts the reading job.
  void postReadJob();
  // The reading job: reads, and hands over or reads again.
  void readHandler();
  // One read into the buffer; false (the response aborted) when it failed.
  bool readOnce();
  // The reading job (or its drop) after the close: lets go of the file.
  void releaseAfterClose();
  // Connection side, no read outstanding: a seek asked meanwhile takes
  // effect, and a landed piece becomes the one handed out.
  void takeLandedPiece();
  // Connection side: reads the next piece while the current one is sent.
  void readAheadIfRoom();

  std::string client_;
  bool readsAhead_ = false;
  // Connection side: the rest of the piece being handed out, which starts
  // at fileOffset_; the offset a seek asked for while a read was
  // outstanding; whether the last request asked for a whole piece's worth.
  std::optional<Data> pending_;
  std::optional<uint64_t> seekTo_;
  bool streaming_ = false;
  std::atomic<bool> closed_{false};
  // Orders the hand-over of a landed read with the connection's asking:
  // a connection told "nothing yet" (connectionWaiting_) hears when the
  // read lands, and one that is not waiting is not disturbed.
  std::mutex handOverMutex_;
  bool connectionWaiting_ = false;
  // The descriptor the reading jobs use: set with the first read, released
  // at the close once no read is outstanding.
  FileHandlePtr readFile_;
  std::shared_ptr<BufferShelf> shelf_;
};

}  // namespace qv
