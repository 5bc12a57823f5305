// Uploads that carry the client's modification time in "X-OC-Mtime", as
// rclone's owncloud and nextcloud vendors and the sync apps send it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "TestSupport.h"
#include "support/EntityTag.h"
#include "webdav/DAVConnection.h"

namespace qv::test {
namespace {

// Uploads files by PUT with various X-OC-Mtime values and compares the reply with what is then on
// disk. One table drives a single server and client: a plain number must become the file's
// modification time, anything else must leave the upload itself successful. The helper below reads
// the stored time with nanoseconds, and a failed stat fails the test and yields zero times.
struct timespec modificationTimeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mtim;
}

TEST(ClientModificationTime, KeptWhenANumberIgnoredOtherwise) {
  TempDir root;
  root.write("old.txt", "old");
  TestServer server(connectionClassOf<DAVConnection>(), root.path());
  CurlClient curl;
  const std::string large(3 * 1024 * 1024, 'x');  // through a body file, not memory

  // The body is a reference: braced initialisation keeps the temporaries made from the literals
  // alive as long as the array, and the large string is shared between its two rows, not copied.
  struct Case {
    const char* path;
    const char* field;
    const std::string& body;
    long status;
    bool accepted;
    time_t seconds;  // 0: the time of the upload
    long nanoseconds;
  } cases[] = {
      {"/new.txt", "X-OC-Mtime: 1500000000", "small", 201, true, 1500000000, 0},
      {"/old.txt", "X-OC-Mtime: 1400000000", "replaced", 200, true, 1400000000, 0},
      {"/large.bin", "X-OC-Mtime: 1300000000", large, 201, true, 1300000000, 0},
      {"/fraction.txt", "X-OC-MTime: 1500000000.25", "f", 201, true, 1500000000, 250000000},
      {"/padded.txt", "X-OC-Mtime:  1200000000 ", "p", 201, true, 1200000000, 0},
      {"/words.txt", "X-OC-Mtime: yesterday", "w", 201, false, 0, 0},
      {"/trailing.txt", "X-OC-Mtime: 1500000000abc", "t", 201, false, 0, 0},
      {"/negative.txt", "X-OC-Mtime: -5", "n", 201, false, 0, 0},
      {"/empty.txt", "X-OC-Mtime:", "e", 201, false, 0, 0},
      {"/large-words.bin", "X-OC-Mtime: soon", large, 201, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.field);
    // Taken before the request, so that a file stamped by the upload cannot be older.
    time_t before = std::time(nullptr);
    CurlResponse reply = curl.request("PUT", server.url(c.path), {c.field}, c.body);
    EXPECT_EQ(reply.status, c.status);
    // A missing header reads as empty, so an ignored time must not be acknowledged.
    EXPECT_EQ(reply.headers.get("X-OC-MTime").value_or(""), c.accepted ? "accepted" : "");
    std::string file = root.file(std::string(c.path).substr(1));
    EXPECT_EQ(readWholeFile(file), c.body);
    struct timespec stored = modificationTimeOf(file);
    if (c.accepted) {
      EXPECT_EQ(stored.tv_sec, c.seconds);
      EXPECT_EQ(stored.tv_nsec, c.nanoseconds);
    } else {
      EXPECT_GE(stored.tv_sec, before);
    }
    // The reply's validators are those of the file as it stays.
    FileValidators now = validatorsForPath(file).value();
    // Read back after the upload: a Last-Modified computed before the client's time was applied
    // would differ.
    EXPECT_EQ(reply.headers.get("ETag"), now.entityTag);
    EXPECT_EQ(reply.headers.get("Last-Modified"), now.lastModifiedText);
  }
}

}  // namespace
}  // namespace qv::test
