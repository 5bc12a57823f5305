#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qv {

// An open file descriptor with shared owners: whoever reads from it or has a
// socket send from it holds it, and it is closed when the last owner lets go.
// A socket still sending a file so never sees its descriptor closed, or
// reused for another file, under it.
class FileHandle {
 public:
  // Absent, with errno set, when the file cannot be opened. `mode`: the
  // permissions of a file that O_CREAT makes.
  static std::shared_ptr<FileHandle> open(const std::string& path, int flags, unsigned mode = 0);
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int fd() const { return fd_; }
  // Closes the descriptor now, for a last owner that wants to know how the
  // close went (a file system may report a failed write only then): 0 or
  // the errno. Only the last owner may call it; later calls return 0.
  int close();
  // The path it was opened with, for messages.
  const std::string& path() const { return path_; }

  // Test support: handles open in the process.
  static long openCount();

 private:
  FileHandle(int fd, std::string path);
  int fd_;
  std::string path_;
};

using FileHandlePtr = std::shared_ptr<FileHandle>;

// Writes all `size` bytes to the descriptor, continuing after short writes
// and interruptions. False (errno set) when the system refuses a write.
bool writeAllBytes(int fd, const uint8_t* bytes, size_t size);

}  // namespace qv
