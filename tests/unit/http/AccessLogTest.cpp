#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "http/AccessLog.h"

namespace qv {
namespace {

AccessRecord sampleRecord() {
  AccessRecord r;
  r.clientAddress = "127.0.0.1";
  r.user = "alice";
  // 10 Oct 2000 13:55:36 UTC
  r.received = std::chrono::system_clock::from_time_t(971186136);
  r.method = "GET";
  r.target = "/apache_pb.gif";
  r.version = "HTTP/1.0";
  r.status = 200;
  r.bodyBytes = 2326;
  r.referer = "http://www.example.com/start.html";
  r.userAgent = "Mozilla/4.08 [en] (Win98; I ;Nav)";
  r.duration = std::chrono::microseconds(1520);
  return r;
}

TEST(AccessLogLine, CombinedLogFormatWithTheTimeTaken) {
  EXPECT_EQ(formatAccessLine(sampleRecord()),
            "127.0.0.1 - alice [10/Oct/2000:13:55:36 +0000] \"GET /apache_pb.gif HTTP/1.0\" 200 "
            "2326 \"http://www.example.com/start.html\" \"Mozilla/4.08 [en] (Win98; I ;Nav)\" "
            "1520\n");

  // No user, no body, no referer or agent, no request line that could be read.
  AccessRecord bare = sampleRecord();
  bare.user.clear();
  bare.bodyBytes = 0;
  bare.referer.reset();
  bare.userAgent.reset();
  bare.method.clear();
  bare.status = 400;
  bare.duration = std::chrono::microseconds(0);
  EXPECT_EQ(formatAccessLine(bare),
            "127.0.0.1 - - [10/Oct/2000:13:55:36 +0000] \"-\" 400 - \"-\" \"-\" 0\n");
}

// A client chooses the target, the referer and the agent: none of them can
// close a quoted field, end the line or start a new one.
TEST(AccessLogLine, FieldsAClientChoosesAreEscaped) {
  struct Case {
    const char* given;
    const char* logged;
  };
  const Case cases[] = {
      {"plain/path?q=1", "plain/path?q=1"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"line\r\nbreak", "line\\x0d\\x0abreak"},
      {"tab\tnul", "tab\\x09nul"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9", "caf\\xc3\\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeLogField(c.given), c.logged) << c.given;

  AccessRecord forged = sampleRecord();
  forged.userAgent = "x\"\n1.2.3.4 - admin [01/Jan/2000:00:00:00 +0000] \"GET / HTTP/1.1\" 200";
  forged.target = "/a\" 200 1 \"-\" \"-\" 1\nfake";
  std::string line = formatAccessLine(forged);
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  // Exactly the six quotes of the three quoted fields are unescaped.
  int bareQuotes = 0;
  for (size_t i = 0; i < line.size(); ++i)
    if (line[i] == '"' && (i == 0 || line[i - 1] != '\\')) ++bareQuotes;
  EXPECT_EQ(bareQuotes, 6) << line;
}

TEST(AccessLogFile, LinesAreAppendedAndTheFileIsOpenedAgainAfterItMoved) {
  test::TempDir dir;
  std::string path = dir.file("access.log");
  dir.write("access.log", "an earlier line\n");
  std::string error;
  auto log = AccessLog::open(path, &error);
  ASSERT_TRUE(log) << error;
  log->append("first\n");
  log->flush();
  EXPECT_EQ(test::readWholeFile(path), "an earlier line\nfirst\n");

  std::filesystem::rename(path, dir.file("access.log.1"));
  log->append("second\n");  // still the moved file: no reopen asked for yet
  log->reopen();
  log->append("third\n");
  log->flush();
  EXPECT_EQ(test::readWholeFile(dir.file("access.log.1")), "an earlier line\nfirst\nsecond\n");
  EXPECT_EQ(test::readWholeFile(path), "third\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0007, 0u) << "others may not read who used the server";
}

TEST(AccessLogFile, AFileThatCannotBeOpenedIsReported) {
  std::string error;
  EXPECT_FALSE(AccessLog::open("/nonexistent-folder/access.log", &error));
  EXPECT_NE(error.find("/nonexistent-folder/access.log"), std::string::npos) << error;
}

// A file that takes nothing (a stuck disk; here a pipe nobody reads) does
// not make the server hold every line: past the bound they are dropped and
// counted. Once the file takes lines again the rest is written.
TEST(AccessLogFile, AStuckFileDropsLinesInsteadOfHoldingThem) {
  test::TempDir dir;
  std::string fifo = dir.file("stuck");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string error;
  auto log = AccessLog::open(fifo, &error);
  ASSERT_TRUE(log) << error;
  std::string line(1000, 'x');
  line.back() = '\n';
  const int lines = 4 * static_cast<int>(AccessLog::kMaxPendingBytes / line.size());
  for (int i = 0; i < lines; ++i) log->append(line);
  uint64_t dropped = log->droppedLines();
  EXPECT_GT(dropped, 0u);
  // Never more than the bound and what the pipe and one batch hold.
  EXPECT_LT(static_cast<uint64_t>(lines) - dropped, 3 * AccessLog::kMaxPendingBytes / line.size());

  // Drain the pipe until the log has written everything it kept.
  std::atomic<bool> done{false};
  std::thread drain([&] {
    char buffer[65536];
    while (!done) {
      if (::read(reader, buffer, sizeof buffer) <= 0) std::this_thread::yield();
    }
  });
  log->flush();
  done = true;
  drain.join();
  ::close(reader);
}

}  // namespace
}  // namespace qv
