#include "platform/FileHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace qv {
namespace {
std::atomic<long> gOpenHandles{0};
}  // namespace

std::shared_ptr<FileHandle> FileHandle::open(const std::string& path, int flags, unsigned mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd == -1) return nullptr;
  return std::shared_ptr<FileHandle>(new FileHandle(fd, path));
}

FileHandle::FileHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  ++gOpenHandles;
}

FileHandle::~FileHandle() {
  (void)close();
}

int FileHandle::close() {
  if (fd_ < 0) return 0;
  int result = ::close(fd_) == 0 ? 0 : errno;
  fd_ = -1;
  --gOpenHandles;
  return result;
}

long FileHandle::openCount() {
  return gOpenHandles.load();
}

bool writeAllBytes(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After 3 of 10 bytes, the next call gets the remaining 7.
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace qv
