#include "webdav/RunJournal.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>

#include "support/Text.h"
#include "webdav/DAVTemporaryItems.h"

namespace qv {
namespace {

// Takes an unsigned char because a signed one would make UTF-8 bytes from 0x80 up negative, and so
// below 0x20.
bool needsEscape(unsigned char c) {
  return c == '%' || c < 0x20 || c == 0x7f;
}

// Makes "/a/b/" and "/a/b" the same key; a lone "/" is kept.
std::string_view withoutTrailingSeparators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The whole text must be the number: an empty field, "12x" or an overflowing value is refused.
template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// The next space-separated field of `rest`, taken off it.
std::string_view nextField(std::string_view& rest) {
  size_t space = rest.find(' ');
  std::string_view field = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  return field;
}

}  // namespace

RunJournal& RunJournal::shared() {
  // Never destroyed: a connection may still finish an item while the
  // process exits.
  static RunJournal* journal = new RunJournal;
  return *journal;
}

uint64_t RunJournal::begin(const std::string& path) {
  uint64_t number;
  {
    std::lock_guard lock(mutex_);
    number = nextNumber_++;
    std::string key(withoutTrailingSeparators(path));
    pathsByNumber_.emplace(number, key);
    unfinishedPaths_.insert(std::move(key));
    // Updated under the lock together with the set, so that isUnfinished can skip the lock when
    // nothing is being built.
    unfinishedCount_ = unfinishedPaths_.size();
  }
  // Written before the number is returned, so an item's "B" line precedes its "I" and "F" lines.
  appendToRunJournal(fmt::format("B {} {}\n", number, escapePath(path)));
  return number;
}

void RunJournal::identify(uint64_t number, const FileIdentity& identity) {
  appendToRunJournal(fmt::format("I {} {} {}\n", number, identity.device, identity.inode));
}

void RunJournal::finish(uint64_t number) {
  {
    std::lock_guard lock(mutex_);
    auto found = pathsByNumber_.find(number);
    // A number that is unknown or already finished writes no second "F" line.
    if (found == pathsByNumber_.end()) return;
    unfinishedPaths_.erase(found->second);
    pathsByNumber_.erase(found);
    unfinishedCount_ = unfinishedPaths_.size();
  }
  appendToRunJournal(fmt::format("F {}\n", number));
}

bool RunJournal::isUnfinished(std::string_view path) const {
  if (unfinishedCount_ == 0) return false;
  path = withoutTrailingSeparators(path);
  // Only names of the server's own form are ever recorded in the share; the
  // path and each folder above it with such a name are looked up.
  std::lock_guard lock(mutex_);
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    // The prefix up to this name is looked up, not the name alone: for "/s/T/x" with T a temporary
    // name, the key is "/s/T". The name test comes first and spares a string copy for ordinary
    // folders.
    if (isServerTemporaryName(name) && unfinishedPaths_.contains(std::string(path.substr(0, end))))
      return true;
    start = end + 1;
  }
  return false;
}

std::vector<RunJournal::Entry> RunJournal::unfinishedEntries(std::string_view text) {
  std::map<uint64_t, Entry> entries;
  size_t start = 0;
  // A line without its newline was never written whole: it is ignored.
  for (size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    std::string_view rest = text.substr(start, end - start);
    std::string_view kind = nextField(rest);
    uint64_t number = 0;
    if (!parseNumber(nextField(rest), number)) continue;
    if (kind == "B") {
      if (std::optional<std::string> path = unescapePath(rest)) entries[number].path = *path;
    } else if (kind == "I") {
      FileIdentity identity;
      auto found = entries.find(number);
      if (found != entries.end() && parseNumber(nextField(rest), identity.device) &&
          parseNumber(rest, identity.inode))
        found->second.identities.push_back(identity);
    } else if (kind == "F") {
      entries.erase(number);
    }
  }
  std::vector<Entry> unfinished;
  for (auto& [number, entry] : entries)
    if (!entry.path.empty()) unfinished.push_back(std::move(entry));
  return unfinished;
}

std::string RunJournal::escapePath(std::string_view path) {
  std::string text;
  text.reserve(path.size());
  for (char c : path) {
    if (needsEscape(static_cast<unsigned char>(c))) {
      text += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      text += c;
    }
  }
  return text;
}

std::optional<std::string> RunJournal::unescapePath(std::string_view text) {
  std::string path;
  path.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      path += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexDigitValue(text[i + 1]);
    int low = hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return path;
}

// begin reads path_, not the moved-from parameter; this relies on path_ being declared before
// number_.
JournaledItem::JournaledItem(std::string path)
    : path_(std::move(path)), number_(RunJournal::shared().begin(path_)) {}

JournaledItem::JournaledItem(JournaledItem&& other) noexcept
    : path_(std::move(other.path_)), number_(other.number_), identity_(other.identity_) {
  // Zero means "no item", as numbers start at 1. The moved-from object then records nothing more
  // and cannot finish the item its new owner holds.
  other.number_ = 0;
}

JournaledItem& JournaledItem::operator=(JournaledItem&& other) noexcept {
  if (this != &other) {
    // The item held so far must be settled before its path and number are overwritten, or it could
    // no longer be finished.
    settle();
    path_ = std::move(other.path_);
    number_ = other.number_;
    identity_ = other.identity_;
    other.number_ = 0;
  }
  return *this;
}

JournaledItem::~JournaledItem() {
  settle();
}

void JournaledItem::identify(const FileAttributes& attributes) {
  if (number_ == 0) return;
  identity_ = attributes.identity;
  RunJournal::shared().identify(number_, identity_);
}

bool JournaledItem::identifyPath() {
  std::optional<FileAttributes> attributes = fileAttributesAtPath(path_, FollowLinks::No);
  if (!attributes) return false;
  identify(*attributes);
  return true;
}

bool JournaledItem::identifyDescriptor(int fd) {
  std::optional<FileAttributes> attributes = fileAttributesOf(fd);
  if (!attributes) return false;
  identify(*attributes);
  return true;
}

void JournaledItem::finish() {
  if (number_ == 0) return;
  RunJournal::shared().finish(number_);
  number_ = 0;
}

void JournaledItem::settle() {
  if (number_ == 0) return;
  int saved = errno;
  if (!fileAttributesAtPath(path_, FollowLinks::No) && errno == ENOENT) finish();
  errno = saved;
}

}  // namespace qv
