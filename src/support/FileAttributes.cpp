#include "support/FileAttributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "support/HttpDate.h"

namespace qv {
namespace {

FileKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::File;
  if (S_ISDIR(mode)) return FileKind::Folder;
  if (S_ISLNK(mode)) return FileKind::Link;
  return FileKind::Other;
}

// statx rather than stat: the same cost, and the creation time where the
// file system keeps one.
std::optional<FileAttributes> lookUp(int folder, const char* name, int flags) {
  constexpr unsigned kMask = STATX_BASIC_STATS | STATX_BTIME;
  struct statx info {};
  if (::statx(folder, name, flags, kMask, &info) != 0) return std::nullopt;
  FileAttributes attributes;
  attributes.kind = kindOf(info.stx_mode);
  attributes.size = info.stx_size;
  attributes.identity = {static_cast<uint64_t>(makedev(info.stx_dev_major, info.stx_dev_minor)),
                         static_cast<uint64_t>(info.stx_ino)};
  attributes.owner = info.stx_uid;
  attributes.permissions = info.stx_mode & 07777;
  attributes.modified = {info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec};
  attributes.changed = {info.stx_ctime.tv_sec, info.stx_ctime.tv_nsec};
  if ((info.stx_mask & STATX_BTIME) != 0) attributes.created = info.stx_btime.tv_sec;
  return attributes;
}

int flagsFor(FollowLinks follow) {
  return follow == FollowLinks::Yes ? 0 : AT_SYMLINK_NOFOLLOW;
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool FileAttributes::sameVersionAs(const FileAttributes& other) const {
  return identity == other.identity && size == other.size && sameTime(modified, other.modified) &&
         sameTime(changed, other.changed);
}

FileValidators FileAttributes::validators() const {
  FileValidators validators;
  validators.entityTag = entityTagFor(*this);
  validators.lastModified = modified.tv_sec;
  validators.lastModifiedText = httpDateString(modified.tv_sec);
  validators.lastChanged = changed.tv_sec;
  return validators;
}

std::optional<FileAttributes> fileAttributesAtPath(const std::string& path, FollowLinks follow) {
  return lookUp(AT_FDCWD, path.c_str(), flagsFor(follow));
}

std::optional<FileAttributes> fileAttributesIn(int folder, const char* name, FollowLinks follow) {
  return lookUp(folder, name, flagsFor(follow));
}

std::optional<FileAttributes> fileAttributesOf(int descriptor) {
  return lookUp(descriptor, "", AT_EMPTY_PATH);
}

}  // namespace qv
