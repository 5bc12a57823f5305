#pragma once

#include <string>

#include "platform/Data.h"

namespace qv {

// Writes a request body to a new file, piece by piece, and remembers the
// first failure: once a write has failed nothing more is written and the file
// must not be used.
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
  // Closes the file; a failure to close counts as a failed write.
  void close();

  bool isOpen() const { return fd_ >= 0; }
  // The open file, for a writer that fills it directly; -1 once a write has
  // failed.
  int descriptor() const { return error_ == 0 ? fd_ : -1; }
  // Such a writer failed with `error`.
  void fail(int error) {
    if (error_ == 0) error_ = error;
  }
  // The errno of the first failure, 0 when none.
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace qv
