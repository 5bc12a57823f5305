#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/FileHandle.h"

namespace qv {

class PlainTransport;

// Moves bytes between a plain TCP socket and a file: a request body from the
// socket into a file (splice, inside the kernel), and a reply's file to the
// socket (read and sent through the thread's scratch buffer). TLS has none:
// its bytes must go through the TLS session.
class FileTransfer {
 public:
  // What one pipe splice moves from the socket: the pipe is made this large.
  static constexpr size_t kPipeSize = 1 << 20;

  enum class Status {
    Done,        // all moved, or the file write failed (see fileError)
    WouldBlock,  // wait for the socket, then go on
    TurnOver,    // the turn's budget is spent; go on in a later turn
    PeerClosed,  // the stream ended first
    FileEnded,   // the file is shorter than what was to be sent
    Failed,      // the socket failed: `error`
  };
  struct Progress {
    Status status = Status::Done;
    size_t moved = 0;  // bytes taken from or handed to the socket
    int error = 0;
  };

  // Only plain TCP has one: under TLS the bytes must go through the session.
  explicit FileTransfer(PlainTransport& transport) : transport_(transport) {}
  ~FileTransfer() { closePipe(); }
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;

  // The pipe that carries a body from the socket to its file, open only
  // while such a read is under way; false when no descriptor is free.
  bool openPipe();
  void closePipe();
  // Moves up to `length` bytes of the stream into `file` (at its offset), at
  // most `budget` in this turn. A failed file write sets `fileError`
  // (errno) and ends the move: the bytes it did not take are discarded so
  // the stream stays in step.
  Progress receive(int file, size_t length, size_t budget, int& fileError);
  // Sends the next part, at most `most` bytes, of the `left` bytes of `file`
  // from `offset`: Done when the part went, WouldBlock when the socket took
  // less (full) and FileEnded when the file ends before `left` bytes.
  Progress send(const FileHandle& file, uint64_t offset, uint64_t left, size_t most);

 private:
  bool pipeToFile(int file, size_t length, int& fileError);
  ssize_t sendFromFile(int file, uint64_t offset, size_t length);

  int socket() const;

  PlainTransport& transport_;
  int pipe_[2] = {-1, -1};
};

}  // namespace qv
