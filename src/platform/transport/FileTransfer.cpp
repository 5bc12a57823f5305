#include "platform/transport/FileTransfer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/Log.h"
#include "platform/transport/PlainTransport.h"
#include "platform/transport/Scratch.h"

#define QV_LOG_LEVEL Warn

namespace qv {

int FileTransfer::socket() const {
  return transport_.descriptor();
}

bool FileTransfer::openPipe() {
  if (pipe_[0] >= 0) return true;
  if (::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
    pipe_[0] = pipe_[1] = -1;
    return false;
  }
  // Larger than the default 64 KiB, so each splice moves more; the system's
  // limit may refuse, and the pipe then works at its default size.
  ::fcntl(pipe_[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
  return true;
}

void FileTransfer::closePipe() {
  for (int& fd : pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

FileTransfer::Progress FileTransfer::receive(int file, size_t length, size_t budget,
                                             int& fileError) {
  Progress progress;
  while (progress.moved < length) {
    if (progress.moved >= budget) {
      progress.status = Status::TurnOver;
      return progress;
    }
    size_t want = std::min(length - progress.moved, kPipeSize);
    ssize_t n =
        ::splice(socket(), nullptr, pipe_[1], nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      progress.moved += static_cast<size_t>(n);
      if (!pipeToFile(file, static_cast<size_t>(n), fileError)) return progress;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      progress.status = Status::WouldBlock;
    } else if (n == 0) {
      progress.status = Status::PeerClosed;
    } else {
      progress.status = Status::Failed;
      progress.error = errno;
    }
    return progress;
  }
  return progress;
}

bool FileTransfer::pipeToFile(int file, size_t length, int& fileError) {
  while (length > 0) {
    ssize_t n = ::splice(pipe_[0], nullptr, file, nullptr, length, SPLICE_F_MOVE);
    if (n > 0) {
      length -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      fileError = n == 0 ? EIO : errno;
      break;
    }
  }
  // The bytes the file did not take leave the pipe: the stream stays in step.
  uint8_t* scratch = threadScratch();
  while (length > 0) {
    ssize_t n = ::read(pipe_[0], scratch, std::min(length, kScratchSize));
    if (n <= 0 && !(n < 0 && errno == EINTR)) break;
    if (n > 0) length -= static_cast<size_t>(n);
  }
  return fileError == 0;
}

FileTransfer::Progress FileTransfer::send(const FileHandle& file, uint64_t offset, uint64_t left,
                                          size_t most) {
  size_t length = static_cast<size_t>(std::min<uint64_t>(left, most));
  ssize_t result;
  do {
    result = sendFromFile(file.fd(), offset, length);
  } while (result < 0 && errno == EINTR);
  Progress progress;
  if (result < 0) {
    int error = errno;
    progress.status = error == EAGAIN || error == EWOULDBLOCK ? Status::WouldBlock : Status::Failed;
    progress.error = error;
    return progress;
  }
  if (result == 0 && length > 0) {
    // The file became shorter since its length was announced: the rest of
    // the reply cannot be sent, and waiting would not bring it.
    QV_LOG_ERROR("TcpSocket: Read EOF on file({}) {} bytes before its announced end", file.path(),
                 left);
    progress.status = Status::FileEnded;
    return progress;
  }
  progress.moved = static_cast<size_t>(result);
  // The socket's buffer is full: wait for room before the rest.
  if (progress.moved < length) progress.status = Status::WouldBlock;
  return progress;
}

ssize_t FileTransfer::sendFromFile(int file, uint64_t offset, size_t length) {
  // The bytes are copied into the socket, never lent to it as sendfile
  // does: the kernel would send whatever the file's pages hold when the bytes
  // leave, and a file cut short meanwhile has the part of its last pages
  // beyond the new end zeroed. A client would get NUL bytes the file never
  // held (on loopback even bytes already in its receive queue change). A
  // read stops at the file's end as it is then.
  uint8_t* piece = threadScratch();
  size_t total = 0;
  while (total < length) {
    size_t want = std::min(length - total, kScratchSize);
    ssize_t read = ::pread(file, piece, want, static_cast<off_t>(offset + total));
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) return total > 0 ? static_cast<ssize_t>(total) : read;
    // Bytes read and not taken by the socket are simply read again next time.
    ssize_t sent = ::send(socket(), piece, static_cast<size_t>(read), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return total > 0 ? static_cast<ssize_t>(total) : sent;
    total += static_cast<size_t>(sent);
    // The socket is full, or the file ended short of what was asked: the
    // caller waits for room, and its next read finds the end.
    if (sent < read || static_cast<size_t>(read) < want) break;
  }
  return static_cast<ssize_t>(total);
}

}  // namespace qv
