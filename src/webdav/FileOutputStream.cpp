#include "webdav/FileOutputStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileHandle.h"

namespace qv {

bool FileOutputStream::open(const std::string& path) {
  close();
  // The name is fresh and unique; O_EXCL makes sure nothing planted under it
  // (a symbolic link in a shared temporary folder) is followed.
  file_ = FileHandle::open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!file_) {
    error_ = errno;
    return false;
  }
  error_ = 0;
  return true;
}

void FileOutputStream::reserve(uint64_t length) {
  if (!file_ || error_ != 0 || length == 0) return;
  // The size stays that of the bytes written: a body cut short leaves no
  // tail of zeros behind.
  (void)::fallocate(file_->fd(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
}

void FileOutputStream::write(const Data& piece) {
  if (!file_ || error_ != 0) return;
  if (!writeAllBytes(file_->fd(), piece.bytes(), piece.size())) error_ = errno;
}

void FileOutputStream::close() {
  if (!file_) return;
  // Closed here, with its result, unless a socket's read still holds it:
  // the socket then closes it when the read ends, and the body it was
  // reading is not kept anyway.
  if (file_.use_count() == 1) {
    if (int result = file_->close(); result != 0 && error_ == 0) error_ = result;
  }
  file_.reset();
}

}  // namespace qv
