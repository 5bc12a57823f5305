#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace qv {

// What the access log says about one answered request.
struct AccessRecord {
  std::string clientAddress;
  std::string user;  // as authenticated; empty: none
  std::chrono::system_clock::time_point received;
  std::string method;  // empty: no request line could be read
  std::string target;
  std::string version;
  int64_t status = 0;
  uint64_t bodyBytes = 0;
  std::optional<std::string> referer;
  std::optional<std::string> userAgent;
  std::chrono::microseconds duration{0};
};

// What a connection notes about the request it answers, for the access log.
struct AccessNote {
  std::chrono::steady_clock::time_point started{};  // default: not noted yet
  std::chrono::system_clock::time_point received{};
  int64_t status = 0;  // 0: no reply head yet
  uint64_t announcedBytes = 0;
  uint64_t writtenBytes = 0;  // body pieces the socket has taken
  bool chunked = false;
};

// The combined log format, then the time taken in microseconds:
//   127.0.0.1 - alice [10/Oct/2000:13:55:36 +0000] "GET /a.txt HTTP/1.1" 200 2326
//   "http://example/" "curl/8.5.0" 1520
// Every field a client chose is escaped, so no request can end a line or a
// quoted field early and forge another entry.
std::string formatAccessLine(const AccessRecord& record);
// `"` and `\` preceded by `\`, every byte outside printable ASCII as \xhh.
std::string escapeLogField(std::string_view text);

// A file of access lines, written by a thread of its own: the request path
// only formats a line and queues it. What waits is bounded; while the file
// cannot take lines (a stuck or full disk) further ones are dropped and
// counted rather than held.
class AccessLog {
 public:
  // Lines waiting to be written at most; beyond, new lines are dropped.
  static constexpr size_t kMaxPendingBytes = 1 << 20;

  // "-" is standard output. Absent (with `error` set) when the file cannot
  // be opened for appending.
  static std::shared_ptr<AccessLog> open(const std::string& path, std::string* error);
  // Writes what is pending, then stops its thread.
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // The log every connection writes to; none until one is installed.
  static void install(std::shared_ptr<AccessLog> log);
  static std::shared_ptr<AccessLog> installed();
  static bool isInstalled() { return installed_.load(std::memory_order_relaxed); }

  void append(std::string line);
  // Opens the file by its name again, as log rotation expects after moving
  // it away (SIGHUP); lines queued before the call still go to the old
  // file, the ones after it to the new one (or on to the old one when the
  // name cannot be opened).
  void reopen();
  // Returns once every line queued before the call has been written.
  void flush();
  uint64_t droppedLines() const;

 private:
  AccessLog(std::string path, int descriptor);
  void run();
  void reopenNow();

  static std::atomic<bool> installed_;

  const std::string path_;
  int descriptor_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<std::string> pending_;
  size_t pendingBytes_ = 0;
  uint64_t queued_ = 0;   // lines taken in so far
  uint64_t handled_ = 0;  // of them, written or given up
  uint64_t dropped_ = 0;
  uint64_t droppedReported_ = 0;
  bool reopenWanted_ = false;
  uint64_t reopenAfter_ = 0;  // lines queued when the reopen was asked for
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace qv
