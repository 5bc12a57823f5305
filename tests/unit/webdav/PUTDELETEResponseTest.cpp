/*
 * Runs uploads and deletions against real temporary folders and checks the status, the headers and
 * what is left on disk. The upload fixture seeds a folder, and its helper hands the body over
 * either in memory or as a file already written, so several tests run the same checks over both
 * routes. After a refusal, the tests check that the old content is intact, and some also that no
 * temporary item remains in the served folder. Deletions go through one table whose rows share a
 * folder and therefore depend on their order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "DAVTestUtil.h"
#include "TestSupport.h"
#include "support/EntityTag.h"
#include "webdav/DELETEResponse.h"
#include "webdav/PUTResponse.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// A body file as the connection leaves it: in a temporary folder, which may
// lie on another file system than the destination.
std::string writeBodyFile(const std::string& folder, const std::string& content) {
  // The process id keeps test processes that share a folder such as /dev/shm apart, and the
  // counter keeps calls within one process apart.
  static int counter = 0;
  std::string path = folder + "/body-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed on.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

void expectResponseHasNoBody(HTTPResponse& response) {
  EXPECT_EQ(response.contentLength(), 0u);
  EXPECT_TRUE(response.isDone());
  EXPECT_EQ(response.readDataOfLength(100), std::nullopt);
}

// A stored upload is answered with the validators of the file as stored.
void expectValidatorsOf(HTTPResponse& response, const std::string& path) {
  // Read from disk at the time of the call, so this must run before anything else writes to the
  // path.
  std::optional<FileValidators> stored = validatorsForPath(path);
  ASSERT_TRUE(stored);
  EXPECT_EQ(response.httpHeaders().get("ETag"), stored->entityTag);
  EXPECT_EQ(response.httpHeaders().get("Last-Modified"), stored->lastModifiedText);
}

class PUTResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("existing.txt", "old");
    root.write("folder/inside.txt", "inside");
    // /dev/shm is a separate file system here, which exercises the copy that
    // replaces a move across file systems.
    if (fs::is_directory("/dev/shm")) otherFileSystem = "/dev/shm";
  }
  // Without viaFile the content travels as Data and bodyFolder is ignored. With it, the content is
  // first written to bodyFolder, or to the fixture's own temporary folder when that is empty.
  PUTResponse put(const std::string& relative, const std::string& content, bool viaFile,
                  HeaderFields headers = HeaderFields(), const std::string& bodyFolder = "") {
    if (!viaFile) return PUTResponse(root.file(relative), headers, Data::fromString(content));
    std::string file = writeBodyFile(bodyFolder.empty() ? temporary.path() : bodyFolder, content);
    // Kept so that a test can ask afterwards whether the upload consumed its body file.
    bodyFiles.push_back(file);
    return PUTResponse(root.file(relative), headers, PUTResponse::BodyFile{file});
  }

  TempDir root;
  // Apart from root, so body files waiting here are not counted when a test searches root for
  // leftovers.
  TempDir temporary;
  std::string otherFileSystem;
  std::vector<std::string> bodyFiles;
};

TEST_F(PUTResponseTest, CreatesAndReplacesFiles) {
  struct Case {
    const char* name;
    bool viaFile;
    bool crossFileSystem;
  } cases[] = {{"in memory", false, false},
               {"temporary file", true, false},
               {"temporary file on another file system", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.crossFileSystem && otherFileSystem.empty()) continue;
    std::string folder = c.crossFileSystem ? otherFileSystem : "";
    // Gives new-m, new-f and new-fx. Each case needs a name not used before, or its first upload
    // would answer 200 instead of 201.
    std::string name =
        std::string("new-") + (c.viaFile ? "f" : "m") + (c.crossFileSystem ? "x" : "");
    PUTResponse created = put(name, "fresh", c.viaFile, HeaderFields(), folder);
    EXPECT_EQ(created.status(), 201);
    EXPECT_EQ(root.read(name), "fresh");
    expectResponseHasNoBody(created);
    expectValidatorsOf(created, root.file(name));

    PUTResponse replaced = put(name, "replaced", c.viaFile, HeaderFields(), folder);
    EXPECT_EQ(replaced.status(), 200);
    EXPECT_EQ(root.read(name), "replaced");
    expectValidatorsOf(replaced, root.file(name));
    // Both uploads can fall within the same second, so the tag has to depend on more than a
    // modification time in whole seconds.
    EXPECT_NE(replaced.httpHeaders().get("ETag"), created.httpHeaders().get("ETag"));
    if (c.viaFile) {
      EXPECT_FALSE(fs::exists(bodyFiles.back()));  // moved, not left behind
    }
    EXPECT_TRUE(leftoverTemporaries(root.path()).empty());
  }
}

TEST_F(PUTResponseTest, AnEmptyBodyCreatesAnEmptyFile) {
  PUTResponse response = put("empty.txt", "", false);
  EXPECT_EQ(response.status(), 201);
  EXPECT_TRUE(root.exists("empty.txt"));
  EXPECT_EQ(fs::file_size(root.file("empty.txt")), 0u);
}

TEST_F(PUTResponseTest, RefusesContentRangeWithoutWriting) {
  for (bool viaFile : {false, true}) {
    // The range 0-6 of 7 covers all seven bytes of "partial", yet the upload is refused: the
    // field's presence is enough, even when it describes a complete file.
    PUTResponse response =
        put("existing.txt", "partial", viaFile, headerFields({{"Content-Range", "bytes 0-6/7"}}));
    EXPECT_EQ(response.status(), 400);
    EXPECT_EQ(root.read("existing.txt"), "old");
  }
}

TEST_F(PUTResponseTest, AMissingFolderOrAFolderInTheWayIsAConflict) {
  for (bool viaFile : {false, true}) {
    SCOPED_TRACE(viaFile ? "temporary file" : "in memory");
    PUTResponse noParent = put("missing/file.txt", "x", viaFile);
    EXPECT_EQ(noParent.status(), 409);
    // The upload must not create the parent folder on its own.
    EXPECT_FALSE(root.exists("missing"));

    PUTResponse ontoFolder = put("folder", "x", viaFile);
    EXPECT_EQ(ontoFolder.status(), 409);
    EXPECT_TRUE(fs::is_directory(root.file("folder")));
    EXPECT_EQ(root.read("folder/inside.txt"), "inside");
    EXPECT_TRUE(leftoverTemporaries(root.path()).empty());
  }
}

TEST_F(PUTResponseTest, AVanishedBodyFileIsAServerErrorAndKeepsTheOldFile) {
  // The body file vanished before it could be stored: nothing the client did.
  std::string body = writeBodyFile(temporary.path(), "new");
  fs::remove(body);
  PUTResponse response(root.file("existing.txt"), HeaderFields(), PUTResponse::BodyFile{body});
  EXPECT_EQ(response.status(), 500);
  EXPECT_EQ(root.read("existing.txt"), "old");
  EXPECT_TRUE(leftoverTemporaries(root.path()).empty());
}

TEST_F(PUTResponseTest, APermissionRefusalIsForbiddenAndKeepsTheOldFile) {
  // The upload runs in a child process as an unprivileged user, for whom the
  // folder is read-only (root writes anywhere).
  bool privileged = geteuid() == 0;
  fs::perms readOnly = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                       fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  // Creating or renaming an entry needs write permission on the folder. When root runs the test,
  // the child is neither owner nor group and falls under the "others" bits, so the owner's write
  // bit can stay.
  fs::permissions(root.path(), privileged ? readOnly | fs::perms::owner_write : readOnly);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so fixture destructors and test reporting run in the parent
  // alone. Its exit code carries the result: 0 for a 403, 1 for another status, 2 when the user
  // could not be changed.
  if (child == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (privileged && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    PUTResponse response(root.file("existing.txt"), HeaderFields(),
                         Data::fromString(std::string("new")));
    _exit(response.status() == 403 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Restored before the checks below can return early, so that the folder can be emptied again.
  fs::permissions(root.path(), fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot take an unprivileged user here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the refused upload did not answer 403";
  EXPECT_EQ(root.read("existing.txt"), "old");
}

TEST(DELETEResponseTest, Statuses) {
  TempDir root;
  root.write("file.txt", "x");
  root.write("tree/a/b/c.txt", "c");
  root.write("target/keep.txt", "keep");
  ASSERT_EQ(symlink("nowhere", root.file("dangling").c_str()), 0);
  ASSERT_EQ(symlink(root.file("target").c_str(), root.file("dirlink").c_str()), 0);

  // The rows run in order on one folder: the second "file.txt" gets 404 because the first row
  // removed it.
  struct Case {
    const char* relative;
    int64_t status;
  } cases[] = {
      {"file.txt", 204}, {"tree", 204},    {"dangling", 204},
      {"dirlink", 204},  {"missing", 404}, {"file.txt", 404},
  };
  for (const auto& c : cases) {
    DELETEResponse response(root.file(c.relative));
    EXPECT_EQ(response.status(), c.status) << c.relative;
    expectResponseHasNoBody(response);
    EXPECT_TRUE(response.httpHeaders().empty());
    EXPECT_FALSE(root.exists(c.relative)) << c.relative;
  }
  // A link is removed itself, never what it points to.
  EXPECT_EQ(root.read("target/keep.txt"), "keep");
}

}  // namespace
}  // namespace qv::test
