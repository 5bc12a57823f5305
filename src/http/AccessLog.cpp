#include "http/AccessLog.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "platform/Log.h"

#define QV_LOG_LEVEL Warn

namespace qv {
namespace {

std::mutex gInstalledMutex;
std::shared_ptr<AccessLog> gInstalled;

int openForAppending(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

// An absent field becomes "-" in quotes, while one sent empty becomes "", so the log keeps the two
// apart.
void appendQuoted(std::string& line, const std::optional<std::string>& text) {
  line += '"';
  line += text ? escapeLogField(*text) : "-";
  line += '"';
}

// Writes all of the lines from `begin` to `end` (several calls when the file takes less at once).
// False when the file refuses them.
bool writeLines(int descriptor, std::deque<std::string>::const_iterator begin,
                std::deque<std::string>::const_iterator end) {
  std::vector<iovec> parts;
  for (auto line = begin; line != end; ++line)
    parts.push_back(iovec{const_cast<char*>(line->data()), line->size()});
  size_t first = 0;
  while (first < parts.size()) {
    // writev refuses more than IOV_MAX pieces in one call, so a long batch goes out in several.
    size_t count = std::min<size_t>(parts.size() - first, IOV_MAX);
    ssize_t n = ::writev(descriptor, &parts[first], static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write may end inside a line. With lines of 100 and 50 bytes and n = 120, the first
    // is passed over, left becomes 20, and the second resumes at its byte 20 with 30 to go.
    auto left = static_cast<size_t>(n);
    while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
    if (first < parts.size()) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return true;
}
}  // namespace

std::atomic<bool> AccessLog::installed_{false};

std::string escapeLogField(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the range tests;
    // unsigned, 0xe9 is written as \xe9 and a newline as \x0a.
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      escaped += '\\';
      escaped += c;
    } else if (byte < 0x20 || byte > 0x7e) {
      escaped += fmt::format("\\x{:02x}", byte);
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string formatAccessLine(const AccessRecord& record) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(record.received);
  std::tm tm{};
  // UTC, to agree with the fixed +0000 below; the _r form fills a local tm, so threads can format
  // at once.
  gmtime_r(&t, &tm);
  std::string line;
  line.reserve(160);
  line += record.clientAddress.empty() ? "-" : escapeLogField(record.clientAddress);
  line += " - ";
  line += record.user.empty() ? "-" : escapeLogField(record.user);
  line += fmt::format(" [{:02}/{}/{:04}:{:02}:{:02}:{:02} +0000] ", tm.tm_mday, kMonths[tm.tm_mon],
                      tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (record.method.empty()) {
    line += "\"-\"";
  } else {
    line += '"';
    line += escapeLogField(record.method);
    line += ' ';
    line += escapeLogField(record.target);
    if (!record.version.empty()) {
      line += ' ';
      line += escapeLogField(record.version);
    }
    line += '"';
  }
  line += fmt::format(" {} ", record.status);
  line += record.bodyBytes > 0 ? std::to_string(record.bodyBytes) : "-";
  line += ' ';
  appendQuoted(line, record.referer);
  line += ' ';
  appendQuoted(line, record.userAgent);
  line += fmt::format(" {}\n", record.duration.count());
  return line;
}

std::shared_ptr<AccessLog> AccessLog::open(const std::string& path, std::string* error) {
  // Standard output is duplicated, so the destructor can close its descriptor without closing the
  // process's own.
  int descriptor =
      path == "-" ? ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0) : openForAppending(path);
  if (descriptor < 0) {
    if (error) *error = fmt::format("cannot open \"{}\": {}", path, std::strerror(errno));
    return nullptr;
  }
  return std::shared_ptr<AccessLog>(new AccessLog(path, descriptor));
}

AccessLog::AccessLog(std::string path, int descriptor)
    : path_(std::move(path)), descriptor_(descriptor) {
  // Started in the body, once every member run() uses has been initialized.
  writer_ = std::thread([this] { run(); });
}

AccessLog::~AccessLog() {
  {
    // Set under the mutex, or the writer could test its condition, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
  ::close(descriptor_);
}

void AccessLog::install(std::shared_ptr<AccessLog> log) {
  std::lock_guard lock(gInstalledMutex);
  installed_.store(log != nullptr, std::memory_order_relaxed);
  gInstalled = std::move(log);
}

std::shared_ptr<AccessLog> AccessLog::installed() {
  // Only a shortcut: the log may be removed after this test, so the pointer itself is read under
  // the mutex and can still be null.
  if (!isInstalled()) return nullptr;
  std::lock_guard lock(gInstalledMutex);
  return gInstalled;
}

void AccessLog::append(std::string line) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    // Counts only lines still queued: run() zeroes the total when it takes a batch, so the batch
    // being written comes on top of this limit.
    if (pendingBytes_ + line.size() > kMaxPendingBytes) {
      ++dropped_;
      return;
    }
    wake = pending_.empty();
    pendingBytes_ += line.size();
    pending_.push_back(std::move(line));
    ++queued_;
  }
  // A writer with lines in hand takes the new ones with its next batch.
  if (wake) wake_.notify_one();
}

void AccessLog::reopen() {
  {
    std::lock_guard lock(mutex_);
    reopenWanted_ = true;
    // Marks the boundary as a line count. A second call before the writer gets to the first moves
    // it forward, and the file is opened once for both.
    reopenAfter_ = queued_;
  }
  wake_.notify_one();
}

void AccessLog::flush() {
  std::unique_lock lock(mutex_);
  uint64_t target = queued_;
  written_.wait(lock, [&] { return handled_ >= target || stopping_; });
}

uint64_t AccessLog::droppedLines() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void AccessLog::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || reopenWanted_ || !pending_.empty(); });
    std::deque<std::string> batch;
    batch.swap(pending_);
    pendingBytes_ = 0;
    // Lines queued before the reopen was asked for still belong to the old
    // file; the rest go to the new one.
    bool reopening = std::exchange(reopenWanted_, false);
    // With handled_ at 40, reopenAfter_ at 43 and five lines in the batch, three go to the old
    // file and two to the new. handled_ cannot have passed reopenAfter_, since it covers only
    // batches taken before the request.
    size_t beforeReopen = reopening ? static_cast<size_t>(reopenAfter_ - handled_) : batch.size();
    uint64_t newlyDropped = dropped_ - droppedReported_;
    droppedReported_ = dropped_;
    lock.unlock();
    if (newlyDropped > 0)
      QV_LOG_WARN("Access log: {} lines dropped while the file did not keep up", newlyDropped);
    auto split = batch.begin() + static_cast<std::ptrdiff_t>(std::min(beforeReopen, batch.size()));
    if (!writeLines(descriptor_, batch.begin(), split))
      QV_LOG_ERROR("Access log: cannot write to \"{}\": {}", path_, std::strerror(errno));
    if (reopening) reopenNow();
    if (!writeLines(descriptor_, split, batch.end()))
      QV_LOG_ERROR("Access log: cannot write to \"{}\": {}", path_, std::strerror(errno));
    lock.lock();
    // Lines that failed to write count too; otherwise flush() would wait forever on a full disk.
    handled_ += batch.size();
    written_.notify_all();
    // Lines queued during the last write get another round before the thread ends.
    if (stopping_ && pending_.empty()) return;
  }
}

// Opens the new file before closing the old, so a failure leaves a usable descriptor.
void AccessLog::reopenNow() {
  if (path_ == "-") return;
  int descriptor = openForAppending(path_);
  if (descriptor < 0) {
    QV_LOG_ERROR("Access log: cannot open \"{}\" again, writing on to the old file: {}", path_,
                 std::strerror(errno));
    return;
  }
  // Only this thread writes: the old file gets no line after the switch.
  ::close(std::exchange(descriptor_, descriptor));
}

}  // namespace qv
