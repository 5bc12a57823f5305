// Partial updates: PATCH with X-Update-Range (as Obsidian's Remotely Save and
// the npm "webdav" client send it) and PUT with Content-Range. The file is
// replaced whole once the body has arrived, or left as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <functional>

#include "TestSupport.h"
#include "WebDavTestSupport.h"
#include "support/EntityTag.h"
#include "webdav/DAVConnection.h"

namespace qv::test {
namespace {

// Sends partial updates to a DAV server and checks the status, the stored bytes, the validators
// and that no upload temporary is left. The fixture works through a table: for each row it makes a
// new folder and server, fills the current entity tag into the headers, sends the request and
// compares one file with the expected content. Two tests supply such tables, for PATCH and for
// PUT. Two more use one server each, for large bodies with file attributes and for requests cut
// off midway.
constexpr const char* kPatchType = "Content-Type: application/x-sabredav-partialupdate";
// Ten bytes in which each digit equals its own offset, so a result shows at a glance which bytes
// were replaced. The last offset is 9 and the size reported with 416 is 10.
constexpr const char* kOriginal = "0123456789";

struct UpdateCase {
  const char* name;
  const char* method;
  const char* path;
  std::vector<std::string> headers;  // "{etag}": the entity tag of file.txt
  std::string body;
  long status;
  const char* contentRange;          // of the reply; nullptr: none
  // Need not be the request's target: the row that patches a folder looks at file.txt to see that
  // it was left alone.
  const char* path2;                 // the file looked at afterwards
  std::optional<std::string> after;  // its content; absent: not there
};

class PartialUpdate : public ::testing::Test {
 protected:
  // Rows do not depend on each other, so they can be reordered or run with others removed. The
  // expectations are not fatal, and one failing row does not hide the next.
  void run(const std::vector<UpdateCase>& cases) {
    for (const UpdateCase& c : cases) {
      SCOPED_TRACE(c.name);
      TempDir root;
      root.write("file.txt", kOriginal);
      root.mkdir("folder");
      TestServer server(connectionClassOf<DAVConnection>(), root.path());
      // Taken before the request, for two uses: to fill in the placeholder and, later, to tell
      // whether the tag changed.
      std::string before = validatorsForPath(root.file("file.txt")).value().entityTag;
      std::vector<std::string> headers;
      for (std::string header : c.headers) {
        if (size_t at = header.find("{etag}"); at != std::string::npos)
          header.replace(at, 6, before);
        headers.push_back(header);
      }
      CurlClient curl;
      CurlResponse reply = curl.request(c.method, server.url(c.path), headers, c.body);
      EXPECT_EQ(reply.status, c.status) << reply.body;
      // An absent header must compare equal to nullopt, so a Content-Range that nobody expected
      // fails the row as well.
      EXPECT_EQ(reply.headers.get("Content-Range"),
                c.contentRange ? std::optional<std::string>(c.contentRange) : std::nullopt);
      std::string file = root.file(c.path2);
      if (c.after) {
        // Compares the whole file, which also catches bytes lost or added outside the range.
        EXPECT_EQ(readWholeFile(file), *c.after);
      } else {
        EXPECT_FALSE(root.exists(c.path2));
      }
      // Refused requests are left out, since their file keeps its old tag or does not exist.
      if (reply.status / 100 == 2) {
        // The new validators: announced, and not the old ones.
        std::string now = validatorsForPath(file).value().entityTag;
        EXPECT_EQ(reply.headers.get("ETag"), now);
        // For a newly created file the old tag is the one of file.txt, and the two must still
        // differ.
        EXPECT_NE(now, before);
      }
      // Checked for refused requests too: a body that arrived before the refusal must not stay
      // behind on disk.
      EXPECT_EQ(uploadTemporaryCount(root.path()), 0u);
    }
  }
};

// Both ends of a range are included: 2-4 replaces three bytes. An open range from 8 with three
// bytes replaces offsets 8 and 9 and adds one, giving 11 bytes. A suffix of 3 starts at 10 - 3 =
// 7. Offset 10 is still allowed, as it is the same as appending; 11 would leave a gap.
TEST_F(PartialUpdate, PatchWithUpdateRange) {
  const char* f = "file.txt";
  // The refusals differ by cause. A range that cannot be placed in the file gets 416 with the
  // current size, while a malformed range, or a body whose length does not match it, gets 400 and
  // no size. A wrong body type is 415 and a failed precondition 412. In each of them the original
  // bytes must remain.
  run({
      {"span",
       "PATCH",
       "/file.txt",
       {kPatchType, "X-Update-Range: bytes=2-4"},
       "abc",
       204,
       nullptr,
       f,
       "01abc56789"},
      {"open end, growing",
       "PATCH",
       "/file.txt",
       {kPatchType, "X-Update-Range: bytes=8-"},
       "XYZ",
       204,
       nullptr,
       f,
       "01234567XYZ"},
      {"suffix",
       "PATCH",
       "/file.txt",
       {kPatchType, "X-Update-Range: bytes=-3"},
       "xyz",
       204,
       nullptr,
       f,
       "0123456xyz"},
      {"append",
       "PATCH",
       "/file.txt",
       {kPatchType, "X-Update-Range: append"},
       "++",
       204,
       nullptr,
       f,
       "0123456789++"},
      {"start at the end",
       "PATCH",
       "/file.txt",
       {kPatchType, "X-Update-Range: bytes=10-"},
       "!",
       204,
       nullptr,
       f,
       "0123456789!"},
      {"type with parameters",
       "PATCH",
       "/file.txt",
       {"Content-Type: application/x-sabredav-partialupdate; charset=utf-8",
        "X-Update-Range: bytes=0-0"},
       "A",
       204,
       nullptr,
       f,
       "A123456789"},
      {"start past the end",
       "PATCH",
       "/file.txt",
       {kPatchType, "X-Update-Range: bytes=11-"},
       "!",
       416,
       "bytes */10",
       f,
       kOriginal},
      {"suffix longer than the file",
       "PATCH",
       "/file.txt",
       {kPatchType, "X-Update-Range: bytes=-11"},
       "x",
       416,
       "bytes */10",
       f,
       kOriginal},
      {"body shorter than the range",
       "PATCH",
       "/file.txt",
       {kPatchType, "X-Update-Range: bytes=2-4"},
       "ab",
       400,
       nullptr,
       f,
       kOriginal},
      {"body longer than the range",
       "PATCH",
       "/file.txt",
       {kPatchType, "X-Update-Range: bytes=2-4"},
       "abcd",
       400,
       nullptr,
       f,
       kOriginal},
      {"reversed range",
       "PATCH",
       "/file.txt",
       {kPatchType, "X-Update-Range: bytes=4-2"},
       "abc",
       400,
       nullptr,
       f,
       kOriginal},
      {"no range", "PATCH", "/file.txt", {kPatchType}, "abc", 400, nullptr, f, kOriginal},
      {"range of another form",
       "PATCH",
       "/file.txt",
       {kPatchType, "X-Update-Range: lines=1-2"},
       "abc",
       400,
       nullptr,
       f,
       kOriginal},
      {"another body type",
       "PATCH",
       "/file.txt",
       {"Content-Type: text/plain", "X-Update-Range: bytes=2-4"},
       "abc",
       415,
       nullptr,
       f,
       kOriginal},
      {"missing file",
       "PATCH",
       "/new.txt",
       {kPatchType, "X-Update-Range: bytes=0-2"},
       "abc",
       404,
       nullptr,
       "new.txt",
       std::nullopt},
      {"a folder",
       "PATCH",
       "/folder",
       {kPatchType, "X-Update-Range: append"},
       "abc",
       409,
       nullptr,
       f,
       kOriginal},
      {"If-Match current",
       "PATCH",
       "/file.txt",
       {kPatchType, "X-Update-Range: append", "If-Match: {etag}"},
       "!",
       204,
       nullptr,
       f,
       "0123456789!"},
      {"If-Match stale",
       "PATCH",
       "/file.txt",
       {kPatchType, "X-Update-Range: append", "If-Match: \"stale\""},
       "!",
       412,
       nullptr,
       f,
       kOriginal},
      {"If-Unmodified-Since long ago",
       "PATCH",
       "/file.txt",
       {kPatchType, "X-Update-Range: append", "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT"},
       "!",
       412,
       nullptr,
       f,
       kOriginal},
      {"If header that does not parse",
       "PATCH",
       "/file.txt",
       {kPatchType, "X-Update-Range: append", "If: (<urn:uuid:1"},
       "!",
       400,
       nullptr,
       f,
       kOriginal},
  });
}

// Success is 200 for an existing file and 201 for a new one, where PATCH gives 204. The header
// names both ends, so the body must have last - first + 1 bytes: 2-4 needs three. A total, when
// given, must be greater than the last offset, so 2-4/4 is refused although its body fits.
TEST_F(PartialUpdate, PutWithContentRange) {
  const char* f = "file.txt";
  run({
      {"inside",
       "PUT",
       "/file.txt",
       {"Content-Range: bytes 2-4/10"},
       "abc",
       200,
       nullptr,
       f,
       "01abc56789"},
      {"unknown total, growing",
       "PUT",
       "/file.txt",
       {"Content-Range: bytes 10-12/*"},
       "abc",
       200,
       nullptr,
       f,
       "0123456789abc"},
      {"start past the end",
       "PUT",
       "/file.txt",
       {"Content-Range: bytes 11-12/*"},
       "ab",
       416,
       "bytes */10",
       f,
       kOriginal},
      {"new file from byte 0",
       "PUT",
       "/new.txt",
       {"Content-Range: bytes 0-2/3"},
       "abc",
       201,
       nullptr,
       "new.txt",
       "abc"},
      // A missing file has no byte yet: a later start is past its end, and
      // the client learns to begin at 0.
      {"new file from a later byte",
       "PUT",
       "/new.txt",
       {"Content-Range: bytes 5-7/*"},
       "abc",
       416,
       "bytes */0",
       "new.txt",
       std::nullopt},
      {"no folder for a new file",
       "PUT",
       "/none/new.txt",
       {"Content-Range: bytes 0-2/*"},
       "abc",
       409,
       nullptr,
       "none/new.txt",
       std::nullopt},
      {"total not past the range",
       "PUT",
       "/file.txt",
       {"Content-Range: bytes 2-4/4"},
       "abc",
       400,
       nullptr,
       f,
       kOriginal},
      {"body and range disagree",
       "PUT",
       "/file.txt",
       {"Content-Range: bytes 2-4/10"},
       "ab",
       400,
       nullptr,
       f,
       kOriginal},
      {"not a range",
       "PUT",
       "/file.txt",
       {"Content-Range: pages 2-4/10"},
       "abc",
       400,
       nullptr,
       f,
       kOriginal},
      {"If-Match stale",
       "PUT",
       "/file.txt",
       {"Content-Range: bytes 0-0/*", "If-Match: \"x\""},
       "A",
       412,
       nullptr,
       f,
       kOriginal},
  });
}

TEST_F(PartialUpdate, LargeBodiesModesAndPropertiesCarriedOver) {
  TempDir root;
  // 3 MiB is 3145728 bytes, so the last offset is 3145727.
  std::string original(3 * 1024 * 1024, 'o');
  root.write("big.bin", original);
  // Set explicitly so that the umask plays no part. The update replaces the file whole, and the
  // mode would be lost unless it were carried over.
  ASSERT_EQ(::chmod(root.file("big.bin").c_str(), 0640), 0);
  // Some file systems refuse user attributes; the test then goes on without that part. The value
  // is stored as four bytes without a terminator.
  bool withAttributes = ::setxattr(root.file("big.bin").c_str(), "user.note", "kept", 4, 0) == 0;
  TestServer server(connectionClassOf<DAVConnection>(), root.path());
  CurlClient curl;
  std::string piece(2 * 1024 * 1024, 'p');  // arrives in a body file
  // The range covers 3145727 - 1048576 + 1 = 2097152 bytes, exactly the length of the piece.
  CurlResponse reply = curl.request("PATCH", server.url("/big.bin"),
                                    {kPatchType, "X-Update-Range: bytes=1048576-3145727"}, piece);
  EXPECT_EQ(reply.status, 204);
  // The first MiB stays and the other two are replaced, so the size does not change.
  std::string expected = original.substr(0, 1048576) + piece;
  EXPECT_EQ(readWholeFile(root.file("big.bin")), expected);
  // The second update works on the result of the first and brings the file to 5 MiB.
  reply =
      curl.request("PATCH", server.url("/big.bin"), {kPatchType, "X-Update-Range: append"}, piece);
  EXPECT_EQ(reply.status, 204);
  EXPECT_EQ(readWholeFile(root.file("big.bin")), expected + piece);
  struct stat info {};
  ASSERT_EQ(::stat(root.file("big.bin").c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  if (withAttributes) {
    // Zeroed and longer than the value, so the four bytes read are terminated for the string
    // comparison.
    char value[16] = {};
    EXPECT_EQ(::getxattr(root.file("big.bin").c_str(), "user.note", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
  }
  EXPECT_EQ(uploadTemporaryCount(root.path()), 0u);
}

// The header promises more bytes than are sent before the client closes. The file is shared by the
// rows, so a change made by one would show in the next as well.
TEST_F(PartialUpdate, ACutRequestChangesNothing) {
  TempDir root;
  root.write("file.txt", kOriginal);
  TestServer server(connectionClassOf<DAVConnection>(), root.path());
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    // Matches the range where there is one: 0-99 is 100 bytes and 0-4194303 is 4 MiB, so the
    // request has no fault except that it ends early.
    size_t announced;
  } cases[] = {
      {"PATCH in memory", {kPatchType, "X-Update-Range: bytes=0-99"}, 100},
      {"PATCH in a body file", {kPatchType, "X-Update-Range: append"}, 4 * 1024 * 1024},
      {"PUT range in a body file", {"Content-Range: bytes 0-4194303/*"}, 4 * 1024 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      AuthenticatedRawClient client(server.port());
      ASSERT_TRUE(client.ready());
      std::vector<std::string> fields = c.fields;
      fields.push_back("Content-Length: " + std::to_string(c.announced));
      // The first field decides: the rows that begin with Content-Type are PATCH, the one with
      // Content-Range is PUT.
      std::string method = c.fields.front().starts_with("Content-Range") ? "PUT" : "PATCH";
      // 50 bytes are short of even the smallest length announced, 100.
      client.raw().send(client.head(method, "/file.txt", fields) + std::string(50, 'x'));
      client.raw().close();
    }
    // The server learns of the closed connection in its own time, so this waits for the cleanup
    // instead of looking once.
    EXPECT_TRUE(waitUntilNoUploadTemporary(root.path()));
    EXPECT_EQ(root.read("file.txt"), kOriginal);
  }
  // And the file is still updated by a request that arrives whole.
  CurlClient curl;
  EXPECT_EQ(curl.request("PATCH", server.url("/file.txt"), {kPatchType, "X-Update-Range: append"},
                         std::string("!"))
                .status,
            204);
  EXPECT_EQ(root.read("file.txt"), "0123456789!");
}

}  // namespace
}  // namespace qv::test
