#include "archive/ZipStream.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/Log.h"
#include "support/Text.h"

#define QV_LOG_LEVEL Warn

namespace qv {
namespace {
// What one read of a member's bytes takes from its file.
constexpr size_t kReadPiece = 128 * 1024;

// The member name for a path whose bytes may not be UTF-8 (names are bytes
// to the file system): each byte that starts no valid sequence becomes
// U+FFFD. Archives mark their names as UTF-8, and readers refuse a whole
// archive over one name that is not.
std::string utf8MemberName(std::string_view path) {
  std::string name;
  name.reserve(path.size());
  for (size_t i = 0; i < path.size();) {
    if (size_t length = utf8SequenceLength(path, i); length > 0) {
      name.append(path.substr(i, length));
      i += length;
    } else {
      name += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return name;
}

struct EntryDeleter {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};
}  // namespace

std::unique_ptr<ZipStream> ZipStream::open(const std::string& folder,
                                           const std::string& shareRoot) {
  auto walk = FolderTreeWalk::open(folder, shareRoot);
  if (!walk) return nullptr;
  std::unique_ptr<ZipStream> stream(new ZipStream());
  stream->walk_ = std::move(walk);
  struct archive* a = archive_write_new();
  stream->archive_ = a;
  // Unbuffered, without padding: every byte reaches the callback as it is
  // written, and the archive ends with its last record.
  bool ready =
      a && archive_write_set_format_zip(a) == ARCHIVE_OK &&
      archive_write_set_options(a, "zip:compression=store,zip:hdrcharset=UTF-8") == ARCHIVE_OK &&
      archive_write_set_bytes_per_block(a, 0) == ARCHIVE_OK &&
      archive_write_set_bytes_in_last_block(a, 1) == ARCHIVE_OK &&
      archive_write_open2(a, stream.get(), nullptr, &ZipStream::writeCallback, nullptr, nullptr) ==
          ARCHIVE_OK;
  if (!ready) {
    QV_LOG_ERROR("ZipStream: Cannot set up the archive writer: {}",
                 a ? archive_error_string(a) : "out of memory");
    return nullptr;
  }
  stream->readBuffer_.resize(kReadPiece);
  return stream;
}

ZipStream::~ZipStream() {
  // An archive left unfinished (its reader went away) is closed into
  // nothing, out_ being unset: the writer frees what it holds only then.
  if (archive_) archive_write_free(archive_);
}

ssize_t ZipStream::writeCallback(struct archive*, void* self, const void* buffer, size_t length) {
  auto* stream = static_cast<ZipStream*>(self);
  if (stream->out_) stream->out_->append(static_cast<const char*>(buffer), length);
  return static_cast<ssize_t>(length);
}

bool ZipStream::fail(const std::string& reason) {
  QV_LOG_ERROR("ZipStream: {}", reason);
  failed_ = true;
  return false;
}

bool ZipStream::produce(std::string& out, size_t target) {
  if (failed_) return false;
  out_ = &out;
  const size_t goal = out.size() + target;
  bool ok = true;
  while (ok && !finished_ && out.size() < goal) {
    if (current_ && remaining_ > 0) {
      ok = copyFromCurrentFile();
    } else if (!startNextMember()) {
      if (failed_) {
        ok = false;
        break;
      }
      if (archive_write_close(archive_) != ARCHIVE_OK)
        ok = fail(std::string("Cannot finish the archive: ") + archive_error_string(archive_));
      finished_ = ok;
    }
  }
  out_ = nullptr;
  return ok;
}

bool ZipStream::startNextMember() {
  current_.reset();
  std::optional<FolderTreeItem> item = walk_->next();
  if (!item) return false;
  std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
  archive_entry_set_pathname_utf8(entry.get(), utf8MemberName(item->relativePath).c_str());
  bool isFolder = item->info.isFolder();
  archive_entry_set_filetype(entry.get(), isFolder ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(entry.get(), item->info.permissions & 0777);
  archive_entry_set_mtime(entry.get(), item->info.modified.tv_sec, item->info.modified.tv_nsec);
  archive_entry_set_size(entry.get(), isFolder ? 0 : static_cast<la_int64_t>(item->info.size));
  if (archive_write_header(archive_, entry.get()) < ARCHIVE_WARN) {
    fail("Cannot add \"" + item->relativePath + "\": " + archive_error_string(archive_));
    return false;
  }
  remaining_ = isFolder ? 0 : item->info.size;
  current_ = std::move(item);
  return true;
}

bool ZipStream::copyFromCurrentFile() {
  size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, readBuffer_.size()));
  ssize_t got = ::read(current_->descriptor, readBuffer_.data(), want);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) {
    // The header promised more bytes than are there now: a file cut short
    // while it was archived cannot be stored faithfully.
    return fail("\"" + current_->relativePath + "\" could not be read whole (" +
                (got < 0 ? "errno " + std::to_string(errno) : std::string("it shrank")) + ")");
  }
  if (archive_write_data(archive_, readBuffer_.data(), static_cast<size_t>(got)) != got)
    return fail(std::string("Cannot write to the archive: ") + archive_error_string(archive_));
  remaining_ -= static_cast<uint64_t>(got);
  return true;
}

}  // namespace qv
