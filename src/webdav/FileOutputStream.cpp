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
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    error_ = errno;
    return false;
  }
  error_ = 0;
  return true;
}

void FileOutputStream::reserve(uint64_t length) {
  if (fd_ < 0 || error_ != 0 || length == 0) return;
  // The size stays that of the bytes written: a body cut short leaves no
  // tail of zeros behind.
  (void)::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
}

void FileOutputStream::write(const Data& piece) {
  if (fd_ < 0 || error_ != 0) return;
  if (!writeAllBytes(fd_, piece.bytes(), piece.size())) error_ = errno;
}

void FileOutputStream::close() {
  if (fd_ < 0) return;
  if (::close(fd_) != 0 && error_ == 0) error_ = errno;
  fd_ = -1;
}

}  // namespace qv
