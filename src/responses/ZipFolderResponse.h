#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/SerialQueue.h"
#include "responses/HTTPResponse.h"
#include "responses/ResponseSink.h"

namespace qv {

class ZipStream;

// A folder's tree sent as a ZIP archive of unknown length (chunked). The
// archive is made on the worker pool one bounded piece at a time, the next
// piece only once the connection has taken the one before: a slow reader
// holds no pool thread, and no more than two pieces (of 512 KiB) are held at once. Each
// piece takes its client's turn on the pool, so other clients' work passes
// between them. Nothing is read before the first piece is asked for: a HEAD
// request costs no walk of the tree.
class ZipFolderResponse : public HTTPResponse {
 public:
  // `folder` is archived, with links followed only inside `shareRoot`;
  // `archiveName` names the download ("Photos.zip"). `client` is the peer
  // address whose turn the work takes.
  static std::shared_ptr<ZipFolderResponse> create(std::string folder, std::string shareRoot,
                                                   const std::string& archiveName,
                                                   ResponseSinkRef connection,
                                                   QueuePtr connectionQueue, std::string client);

  uint64_t contentLength() override { return 0; }
  uint64_t offset() override { return sent_; }
  void setOffset(uint64_t) override {}
  std::optional<Data> readDataOfLength(uint64_t length) override;
  bool isDone() override { return archiveComplete_ && !ready_; }
  bool isChunked() override { return true; }
  const HeaderFields& httpHeaders() override { return headers_; }
  void connectionDidClose() override;

 private:
  ZipFolderResponse() = default;
  // Posts the making of the next piece to the worker pool.
  void produceNextPiece();
  // On the connection queue: a piece has been made (or the archive failed).
  void takeProducedPiece(std::optional<Data> piece, bool complete);

  std::string folder_;
  std::string shareRoot_;
  ResponseSinkRef connection_;
  QueuePtr connectionQueue_;
  std::string client_;
  HeaderFields headers_;
  // The worker pool's while a piece is being made: one job at a time uses it.
  std::unique_ptr<ZipStream> stream_;
  // The connection queue's: the made piece not yet taken, whether a piece is
  // being made, and whether the last piece has been made.
  std::optional<Data> ready_;
  bool producing_ = false;
  bool archiveComplete_ = false;
  uint64_t sent_ = 0;
  std::atomic<bool> closed_{false};
};

// The "Content-Disposition" value that offers `fileName` for saving: the
// name in quotes with every byte a quoted string cannot carry safely (non-
// ASCII, controls, quotes, backslashes, "%") replaced by "_", and the exact
// name in UTF-8 as "filename*" (RFC 6266) when that differs.
std::string attachmentDisposition(const std::string& fileName);

}  // namespace qv
