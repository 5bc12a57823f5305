#include "webdav/PartialUpdate.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "platform/FileHandle.h"
#include "platform/Log.h"
#include "support/EntityTag.h"
#include "support/FileAttributes.h"
#include "support/Path.h"
#include "support/Text.h"
#include "webdav/DAVFileOps.h"

#define QV_LOG_LEVEL Warn

namespace qv {
namespace {

// Digits only, the whole text, no sign and no white space.
std::optional<uint64_t> parseDigits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  // from_chars takes no minus sign for an unsigned type and reports values above 2^64 - 1 as out
  // of range. It stops at the first other character, so the test on `end` is what refuses "12x".
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "A-B", "A-" or "-N".
std::optional<UpdateRange> parseByteSpan(std::string_view spec) {
  // Split at the first dash: "3-9" is a span, "3-" is open and "-3" is a suffix. A second dash
  // ends up in `right`, where parseDigits refuses it.
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view left = spec.substr(0, dash);
  std::string_view right = spec.substr(dash + 1);
  UpdateRange range;
  if (left.empty()) {
    std::optional<uint64_t> count = parseDigits(right);
    // "-0" would name no bytes at all, so it is refused like a malformed range.
    if (!count || *count == 0) return std::nullopt;
    range.kind = UpdateRange::Kind::Suffix;
    range.count = *count;
    return range;
  }
  std::optional<uint64_t> first = parseDigits(left);
  if (!first) return std::nullopt;
  range.first = *first;
  if (right.empty()) {
    range.kind = UpdateRange::Kind::Open;
    return range;
  }
  std::optional<uint64_t> last = parseDigits(right);
  // Guarantees first <= last for a span, so callers can subtract the two without wrapping.
  if (!last || *last < *first) return std::nullopt;
  range.kind = UpdateRange::Kind::Span;
  range.last = *last;
  return range;
}

// Copies `length` bytes between descriptors at the offsets given, in the
// kernel where it can (copy_file_range shares blocks on file systems that
// allow it), else through a buffer.
bool copyBytes(int from, off_t fromOffset, int to, off_t toOffset, uint64_t length) {
  while (length > 0) {
    size_t step = static_cast<size_t>(std::min<uint64_t>(length, 1u << 30));
    // The call advances both offset variables itself and leaves the descriptors' own positions
    // alone. If a later round has to fall back to the buffer, it therefore continues where the
    // kernel stopped.
    ssize_t copied = ::copy_file_range(from, &fromOffset, to, &toOffset, step, 0);
    if (copied > 0) {
      length -= static_cast<uint64_t>(copied);
      continue;
    }
    if (copied == 0) {
      errno = EIO;  // the source is shorter than it was
      return false;
    }
    if (errno == EINTR) continue;
    // These errors mean the kernel cannot copy between this pair of files, so the buffer takes
    // over. Any other, such as ENOSPC, would strike there as well and is returned.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
    break;  // not between these files: through a buffer
  }
  std::vector<uint8_t> buffer(std::min<uint64_t>(length, 256 * 1024));
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
    ssize_t got = ::pread(from, buffer.data(), want, fromOffset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // End of file sets no errno, so one is supplied for the caller to report.
      if (got == 0) errno = EIO;
      return false;
    }
    size_t written = 0;
    // pwrite may take fewer bytes than offered; the rest is sent again from `written` on.
    while (written < static_cast<size_t>(got)) {
      ssize_t put = ::pwrite(to, buffer.data() + written, static_cast<size_t>(got) - written,
                             toOffset + static_cast<off_t>(written));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return false;
      written += static_cast<size_t>(put);
    }
    fromOffset += got;
    toOffset += got;
    length -= static_cast<uint64_t>(got);
  }
  return true;
}

bool writeBytesAt(int fd, const uint8_t* bytes, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t put = ::pwrite(fd, bytes, size, offset);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    bytes += put;
    size -= static_cast<size_t>(put);
    offset += put;
  }
  return true;
}

// The whole content of `from` into the empty `to`: a clone of its blocks
// where the file system can, a copy otherwise.
bool copyContents(int from, int to, uint64_t size) {
  // An empty source needs no work. Whatever the reason the clone is refused, the plain copy is
  // tried next.
  if (size == 0 || ::ioctl(to, FICLONE, from) == 0) return true;
  return copyBytes(from, 0, to, 0, size);
}

// The file's own properties (user extended attributes) stay with it.
bool copyUserAttributes(int from, int to) {
  ssize_t size = ::flistxattr(from, nullptr, 0);
  // A file system without extended attributes has nothing to carry over, which counts as success.
  if (size < 0) return errno == ENOTSUP;
  std::vector<char> names(static_cast<size_t>(size));
  // The first call only asked for the size of the list; this one fills the buffer.
  size = ::flistxattr(from, names.data(), names.size());
  if (size < 0) return false;
  // The list is a run of NUL-terminated names, so each step skips the name and its NUL: for
  // "user.a" and "user.b", `at` goes 0, 7, 14.
  for (size_t at = 0; at < static_cast<size_t>(size);) {
    std::string name(names.data() + at);
    at += name.size() + 1;
    if (!name.starts_with("user.")) continue;
    ssize_t length = ::fgetxattr(from, name.c_str(), nullptr, 0);
    if (length < 0) return false;
    std::vector<char> value(static_cast<size_t>(length));
    length = ::fgetxattr(from, name.c_str(), value.data(), value.size());
    // One attribute that cannot be stored fails the whole copy, so an update does not silently
    // drop properties.
    if (length < 0 || ::fsetxattr(to, name.c_str(), value.data(), length, 0) != 0) return false;
  }
  return true;
}

// Owns a file descriptor and closes it on scope exit, which covers the early returns in update().
// A negative value means that nothing is open.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting a failure of the close itself.
  bool close() {
    // The member is cleared first so that the destructor does not close the same number again, by
    // then perhaps reused for another file. With nothing open, the answer is true.
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

std::optional<UpdateRange> parseUpdateRangeField(std::string_view field) {
  field = trimBlanks(field);
  if (equalsIgnoringCase(field, "append")) return UpdateRange{};
  constexpr std::string_view kBytes = "bytes=";
  if (!startsWithIgnoringCase(field, kBytes)) return std::nullopt;
  return parseByteSpan(field.substr(kBytes.size()));
}

std::optional<UpdateRange> parseContentRangeField(std::string_view field) {
  field = trimBlanks(field);
  constexpr std::string_view kBytes = "bytes ";
  if (!startsWithIgnoringCase(field, kBytes)) return std::nullopt;
  field = trimBlanks(field.substr(kBytes.size()));
  size_t slash = field.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<UpdateRange> range = parseByteSpan(field.substr(0, slash));
  if (!range || range->kind != UpdateRange::Kind::Span) return std::nullopt;
  std::string_view total = field.substr(slash + 1);
  if (total != "*") {
    std::optional<uint64_t> length = parseDigits(total);
    if (!length || *length <= range->last) return std::nullopt;
  }
  return range;
}

PartialUpdateResponse::PartialUpdateResponse(const std::string& filePath, const UpdateRange& range,
                                             const Body& body, bool isPut,
                                             const std::optional<timespec>& modified) {
  update(filePath, range, body, isPut, modified);
}

void PartialUpdateResponse::update(const std::string& filePath, const UpdateRange& range,
                                   const Body& body, bool isPut,
                                   const std::optional<timespec>& modified) {
  const Data* data = std::get_if<Data>(&body);
  Descriptor bodyFile(
      data ? -1 : ::open(std::get<PUTResponse::BodyFile>(body).path.c_str(), O_RDONLY | O_CLOEXEC));
  uint64_t bodyLength = 0;
  if (data) {
    bodyLength = data->size();
  } else {
    std::optional<FileAttributes> bodyInfo;
    if (bodyFile.get() >= 0) bodyInfo = fileAttributesOf(bodyFile.get());
    if (!bodyInfo) {
      QV_LOG_ERROR("Partial update of \"{}\": the body is gone ({})", filePath,
                   std::strerror(errno));
      status_ = 500;
      return;
    }
    bodyLength = bodyInfo->size;
  }

  // The file as it is now: what the update starts from.
  Descriptor old(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC));
  std::optional<FileAttributes> info;
  if (old.get() >= 0) info = fileAttributesOf(old.get());
  bool exists = info.has_value();
  if (exists && info->isFolder()) {
    QV_LOG_ERROR("Partial update of \"{}\": a folder is in the way", filePath);
    status_ = 409;
    return;
  }
  if (!exists) {
    if (!isPut) {
      status_ = 404;
      return;
    }
    if (!isFolder(parentPath(filePath))) {
      QV_LOG_ERROR("Partial update of \"{}\": the folder does not exist", filePath);
      status_ = 409;
      return;
    }
  }
  uint64_t size = exists ? info->size : 0;

  uint64_t start = 0;
  bool pastEnd = false;
  switch (range.kind) {
    case UpdateRange::Kind::Span:
      if (bodyLength == 0 || range.last - range.first != bodyLength - 1) {
        QV_LOG_ERROR("Partial update of \"{}\": the range holds {} bytes, the body {}", filePath,
                     range.last - range.first + 1, bodyLength);
        status_ = 400;
        return;
      }
      start = range.first;
      break;
    case UpdateRange::Kind::Open:
      start = range.first;
      break;
    case UpdateRange::Kind::Suffix:
      pastEnd = range.count > size;
      start = pastEnd ? 0 : size - range.count;
      break;
    case UpdateRange::Kind::Append:
      start = size;
      break;
  }
  // Writing there would leave a gap of bytes nobody sent: refused with the
  // current length, so the client can go on from it.
  if (pastEnd || start > size) {
    status_ = 416;
    fields_.set("Content-Range", "bytes */" + std::to_string(size));
    return;
  }

  JournaledItem temporary = siblingTemporaryItem(filePath);
  Descriptor patched(::open(temporary.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            exists ? info->permissions : 0666));
  bool ok = patched.get() >= 0;
  if (ok) {
    temporary.identifyDescriptor(patched.get());
    if (exists) {
      ok = copyContents(old.get(), patched.get(), size) &&
           ::fchmod(patched.get(), info->permissions) == 0 &&
           copyUserAttributes(old.get(), patched.get());
    }
    if (ok) {
      ok = data
               ? writeBytesAt(patched.get(), data->bytes(), data->size(), static_cast<off_t>(start))
               : copyBytes(bodyFile.get(), 0, patched.get(), static_cast<off_t>(start), bodyLength);
    }
    ok = patched.close() && ok;
    ok = ok && moveFileIntoPlace(temporary.path(), filePath, modified);
  }
  if (!ok) {
    int error = errno;
    ::unlink(temporary.path().c_str());
    QV_LOG_ERROR("Partial update of \"{}\" failed: {}", filePath, std::strerror(error));
    status_ = PUTResponse::statusForStoreError(error);
    return;
  }
  status_ = !isPut ? 204 : exists ? 200 : 201;
  if (std::optional<FileValidators> validators = validatorsForPath(filePath)) {
    fields_.set("ETag", validators->entityTag);
    fields_.set("Last-Modified", validators->lastModifiedText);
  }
}

}  // namespace qv
