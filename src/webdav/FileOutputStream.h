#pragma once

#include <cstdint>
#include <string>

#include "platform/Data.h"
#include "platform/FileHandle.h"

namespace qv {

// Writes a request body to a new file, piece by piece, and remembers the
// first failure: once a write has failed nothing more is written and the file
// must not be used. The stream is the file's owner: a socket that moves body
// bytes into it is lent the file for one read (lend) and holds it only until
// that read ends, so neither can close the descriptor under the other.
class FileOutputStream {
 public:
  FileOutputStream() = default;
  FileOutputStream(const FileOutputStream&) = delete;
  FileOutputStream& operator=(const FileOutputStream&) = delete;
  ~FileOutputStream() { close(); }

  // Creates the file (it must not exist yet). False, with error() set, when
  // it cannot be created.
  bool open(const std::string& path);
  void write(const Data& piece);
  // Reserves room for `length` bytes in one step where the file system can,
  // rather than block by block as they arrive. A failure here is no failure:
  // the writes themselves tell whether the bytes fit.
  void reserve(uint64_t length);
  // Closes the file; a failure to close counts as a failed write. A socket
  // still reading into it keeps it open until its read ends.
  void close();

  bool isOpen() const { return file_ != nullptr; }
  // The open file, for a socket that fills it directly during one read;
  // null once a write has failed.
  FileHandlePtr lend() const { return error_ == 0 ? file_ : nullptr; }
  // Such a writer failed with `error`.
  void fail(int error) {
    if (error_ == 0) error_ = error;
  }
  // The errno of the first failure, 0 when none.
  int error() const { return error_; }
  // The open descriptor (for identifying the file), -1 when none.
  int descriptor() const { return file_ ? file_->fd() : -1; }

 private:
  FileHandlePtr file_;
  int error_ = 0;
};

}  // namespace qv
