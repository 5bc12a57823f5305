// The server's temporary items: a later run removes exactly what the journal
// of a killed run lists as unfinished, items under construction are hidden
// only while this process builds them, and the user's own ".qv-" names are
// files like any other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "TestSupport.h"
#include "WebDavTestSupport.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Runs the real binary with its temporary folder inside the test's own, so that leftovers can be
// laid out before a start and inspected after it. The fixture fills the share with user files
// whose names begin like the server's. Some tests write the folder, lock and journal of an ended
// run by hand; others stop an upload halfway with startUpload(), find its body file with
// temporaryNames() and then finish, move or kill it. Leftovers must be in place before the
// BinaryServer is built, because the clean-up belongs to start-up. makeOld() backdates items so
// that age alone cannot explain what is kept or removed.
void makeOld(const std::string& path, std::chrono::seconds age) {
  timespec times[2];
  // Entry 0 is the access time and entry 1 the modification time; a symbolic link gets the times
  // itself, not what it points to.
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - age.count();
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string serverFolder(const test::TempDir& dir) {
  // The user's number is part of the name, and the "tmp" must match the TMPDIR that environment()
  // hands to the server.
  return dir.path() + "/tmp/quorvalis-" + std::to_string(::geteuid());
}

// The "I" line of a journal for the item at `path` as it is now.
std::string identityLine(int number, const std::string& path) {
  // The item has to exist at this moment, as its device and inode numbers identify it. Giving the
  // path of another file yields an identity that does not fit, which the journal test uses on
  // purpose.
  struct stat info;
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return "I " + std::to_string(number) + " " + std::to_string(info.st_dev) + " " +
         std::to_string(info.st_ino) + "\n";
}

// The server's ".qv-*.tmp" entries of a folder (upload bodies beside their
// destination), not the user's ".qv-" items.
std::vector<std::string> temporaryNames(const std::string& folder) {
  std::vector<std::string> names;
  // Throws if the folder does not exist, so callers pass one that does.
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    // ".qv-building.tmp" is left out by name: it has the server's form, but one of the tests
    // writes it as a user's file.
    if (name.starts_with(".qv-") && name.ends_with(".tmp") && name != ".qv-building.tmp")
      names.push_back(name);
  }
  return names;
}

using test::eventually;

// Each test gets its own folder, with the share in "root" and the server's temporary items kept
// apart in "tmp".
class TemporaryItems : public ::testing::Test {
 protected:
  TemporaryItems() {
    dir.write("root/keep.txt", "kept");
    dir.write("root/.hidden", "a client's own hidden file");
    // The user's own items whose names happen to begin like the server's.
    dir.write("root/.qv-notes.txt", "my notes");
    dir.write("root/docs/.qv-backup/thesis.tex", "\\documentclass{article}");
    // An hour old, so a clean-up that went by name and age instead of the journal would take them.
    makeOld(dir.file("root/.qv-notes.txt"), std::chrono::hours(1));
    makeOld(dir.file("root/docs/.qv-backup/thesis.tex"), std::chrono::hours(1));
    makeOld(dir.file("root/docs/.qv-backup"), std::chrono::hours(1));
    // Must exist before a server starts, since TMPDIR points to it.
    dir.mkdir("tmp");
  }
  std::map<std::string, std::string> environment() const {
    return {{"TMPDIR", dir.path() + "/tmp"}};
  }
  void expectUserItemsIntact() const {
    EXPECT_EQ(dir.read("root/.qv-notes.txt"), "my notes");
    EXPECT_EQ(dir.read("root/docs/.qv-backup/thesis.tex"), "\\documentclass{article}");
  }

  // Sends the head of an authenticated PUT of `size` bytes to `uri` and the
  // first `sent` bytes of its body.
  void startUpload(test::RawClient& client, const std::string& uri, size_t size, size_t sent) {
    // The nonce is fetched on the same connection, and the PUT is its first use, hence the count
    // of 1.
    std::string nonce = test::fetchNonce(client);
    ASSERT_FALSE(nonce.empty());
    // As long as `sent` is below `size`, the server goes on waiting for the rest and the upload
    // stays open. The caller finishes it by sending exactly size - sent more bytes.
    client.send(
        "PUT " + uri + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
        "\r\nAuthorization: " + test::digestAuthorization("user", "secret", "PUT", uri, nonce, 1) +
        "\r\n\r\n" + std::string(sent, 'b'));
  }

  test::TempDir dir;
};

TEST_F(TemporaryItems, StartUpRemovesExactlyWhatAnEndedRunLeftUnfinished) {
  std::string root = dir.path() + "/root";
  // What a killed run was building, and items of the same names' form that
  // are not (or no longer) its own.
  dir.write("root/.qv-a.tmp", "half an upload");
  dir.write("root/sub/.qv-b.tmp/inner.txt", "half a copy");
  dir.write("root/.qv-c.tmp", "replaced by the user since");
  dir.write("root/.qv-d.tmp", "finished");
  dir.write("root/.qv-e\nline.tmp", "");
  dir.write("root/.qv-f.tmp", "never identified, and not empty");
  dir.write("root/.qv-old.tmp", "in no journal");
  makeOld(dir.file("root/.qv-old.tmp"), std::chrono::hours(1));
  std::string journal =
      "B 1 " + root + "/.qv-a.tmp\n" + identityLine(1, root + "/.qv-a.tmp") + "B 2 " + root +
      "/sub/.qv-b.tmp\n" + identityLine(2, root + "/sub/.qv-b.tmp") + "B 3 " + root +
      "/.qv-c.tmp\n" + identityLine(3, root + "/keep.txt") + "B 4 " + root + "/.qv-d.tmp\n" +
      identityLine(4, root + "/.qv-d.tmp") + "F 4\n" + "B 5 " + root + "/.qv-e%0Aline.tmp\n" +
      "B 6 " + root + "/.qv-f.tmp\n" + "B 7 " + root + "/.qv-gone.tmp\n" + "B 8 " + root +
      "/.qv-notes.txt\n" + identityLine(8, root + "/keep.txt");
  // The folder of a run that has ended: nobody holds its lock.
  std::string base = serverFolder(dir);
  std::string run = "tmp/quorvalis-" + std::to_string(::geteuid()) + "/run-dead";
  dir.write(run + "/body", "a body");
  dir.write(run + "/.lock", "");
  dir.write(run + "/journal", journal);
  makeOld(base + "/run-dead/.lock", std::chrono::minutes(2));
  ::chmod(base.c_str(), 0755);

  test::BinaryServer server(root, "user", "secret", {}, environment());
  EXPECT_FALSE(dir.exists("root/.qv-a.tmp"));
  EXPECT_FALSE(dir.exists("root/sub/.qv-b.tmp"));
  EXPECT_TRUE(dir.exists("root/sub")) << "only the item, not its folder";
  EXPECT_EQ(dir.read("root/.qv-c.tmp"), "replaced by the user since") << "another inode";
  EXPECT_EQ(dir.read("root/.qv-d.tmp"), "finished");
  EXPECT_FALSE(dir.exists("root/.qv-e\nline.tmp")) << "empty, made a moment before the kill";
  EXPECT_EQ(dir.read("root/.qv-f.tmp"), "never identified, and not empty");
  EXPECT_EQ(dir.read("root/.qv-old.tmp"), "in no journal");
  EXPECT_EQ(dir.read("root/keep.txt"), "kept");
  EXPECT_EQ(dir.read("root/.hidden"), "a client's own hidden file");
  expectUserItemsIntact();
  EXPECT_FALSE(fs::exists(base + "/run-dead")) << "the ended run's folder and journal";
  std::string log = server.log();
  EXPECT_EQ(test::occurrences(log, "Removed \""), 3u) << log;
  EXPECT_NE(log.find("Removed \"" + root + "/.qv-a.tmp\""), std::string::npos) << log;
  EXPECT_NE(log.find("Removed \"" + root + "/sub/.qv-b.tmp\""), std::string::npos) << log;

  struct stat info;
  ASSERT_EQ(::lstat(base.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "tightened to the owner only";

  // The running server's own folder survives a second server starting.
  std::vector<fs::path> runs;
  for (const auto& entry : fs::directory_iterator(base)) runs.push_back(entry.path());
  ASSERT_EQ(runs.size(), 1u);
  makeOld(runs[0].string() + "/.lock", std::chrono::minutes(2));
  test::BinaryServer second(root, "user", "secret", {}, environment());
  EXPECT_TRUE(fs::exists(runs[0])) << "its lock is held";
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(TemporaryItems, BodiesGoInAPrivateFolderNeverThroughASymlink) {
  // Someone else put a symbolic link where the server's folder would be.
  dir.mkdir("elsewhere");
  // The link takes the exact name the server would use, so it has to find another place and must
  // neither follow nor replace the link.
  fs::create_directory_symlink(dir.path() + "/elsewhere", serverFolder(dir));
  // Beside it: the folder an earlier run used instead, ended, and a link
  // someone else gave a name of that form.
  std::string deadRun = serverFolder(dir) + "-dead01";
  dir.write("tmp/quorvalis-" + std::to_string(::geteuid()) + "-dead01/body", "a body");
  dir.write("tmp/quorvalis-" + std::to_string(::geteuid()) + "-dead01/.lock", "");
  // With an old lock that nobody holds, this folder counts as ended and may go; the link beside it
  // has the same form of name but leads to files of someone else.
  makeOld(deadRun + "/.lock", std::chrono::minutes(2));
  ::chmod(deadRun.c_str(), 0700);
  dir.mkdir("elsewhere2");
  dir.write("elsewhere2/theirs", "not ours to remove");
  fs::create_directory_symlink(dir.path() + "/elsewhere2", serverFolder(dir) + "-link01");
  test::BinaryServer server(dir.path() + "/root", "user", "secret", {}, environment());
  EXPECT_FALSE(fs::exists(deadRun)) << "an ended run's folder is removed at start-up";
  // Removing through the link would have emptied the folder behind it, so both the file and the
  // link are checked.
  EXPECT_EQ(dir.read("elsewhere2/theirs"), "not ours to remove");
  EXPECT_TRUE(fs::is_symlink(serverFolder(dir) + "-link01"));

  // An upload above the in-memory limit is kept on disk until it is complete.
  test::CurlClient curl;
  // 3 << 20 is 3 MiB, or 3145728 bytes.
  auto put = curl.request("PUT", server.url("/big.bin"), {}, std::string(3 << 20, 'x'));
  EXPECT_EQ(put.status, 201);
  EXPECT_EQ(fs::file_size(dir.file("root/big.bin")), 3u << 20);
  EXPECT_TRUE(fs::is_empty(dir.path() + "/elsewhere")) << "nothing written through the link";
  EXPECT_TRUE(fs::is_symlink(serverFolder(dir))) << "and the link left alone";

  // The running server's folder survives a second server starting.
  std::vector<fs::path> runs;
  for (const auto& entry : fs::directory_iterator(dir.path() + "/tmp")) {
    // is_directory() follows links, so the two planted links would count as folders without the
    // first test.
    if (!entry.is_symlink() && entry.is_directory()) runs.push_back(entry.path());
  }
  ASSERT_EQ(runs.size(), 1u);
  makeOld(runs[0].string() + "/.lock", std::chrono::minutes(2));
  test::BinaryServer second(dir.path() + "/root", "user", "secret", {}, environment());
  EXPECT_TRUE(fs::exists(runs[0])) << "its lock is held";
}

TEST_F(TemporaryItems, TheUsersQvNamesAreFilesLikeAnyOther) {
  // Has the full form of a server name, but no server is building it, so it must be served like
  // the rest.
  dir.write("root/.qv-building.tmp", "mine, after all");
  test::BinaryServer server(dir.path() + "/root", "user", "secret", {}, environment());
  expectUserItemsIntact();
  test::CurlClient curl;

  auto listing = curl.request("PROPFIND", server.url("/"), {"Depth: 1"});
  EXPECT_EQ(listing.status, 207);
  // The "<" ends the name in the XML, so a longer name that merely begins this way does not match.
  EXPECT_NE(listing.body.find("/.qv-notes.txt<"), std::string::npos) << listing.body;
  EXPECT_NE(listing.body.find("/.qv-building.tmp<"), std::string::npos) << listing.body;
  auto docs = curl.request("PROPFIND", server.url("/docs/"), {"Depth: 1"});
  EXPECT_NE(docs.body.find("/docs/.qv-backup/<"), std::string::npos) << docs.body;  // a folder

  struct Case {
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    long status;
  };
  // The order matters: the folder is made before something is copied into it, /.qv-copy exists
  // before it is moved, and .qv-building.tmp is deleted after it was copied. "%2E" is an escaped
  // dot and must lead to the same file.
  const Case cases[] = {
      {"GET", "/.qv-notes.txt", {}, std::nullopt, 200},
      {"GET", "/%2Eqv-notes.txt", {}, std::nullopt, 200},
      {"HEAD", "/.qv-building.tmp", {}, std::nullopt, 200},
      {"GET", "/docs/.qv-backup/thesis.tex", {}, std::nullopt, 200},
      {"PROPFIND", "/docs/.qv-backup/", {"Depth: 1"}, std::nullopt, 207},
      {"PUT", "/.qv-notes.txt", {}, "new notes", 200},
      {"PUT", "/.qv-new.tmp", {}, "data", 201},
      {"MKCOL", "/.qv-folder", {}, std::nullopt, 201},
      {"COPY",
       "/.qv-building.tmp",
       {"Destination: " + server.url("/.qv-folder/copy.tmp")},
       std::nullopt,
       201},
      {"COPY", "/keep.txt", {"Destination: " + server.url("/.qv-copy")}, std::nullopt, 201},
      {"MOVE",
       "/.qv-copy",
       {"Destination: " + server.url("/docs/.qv-backup/moved")},
       std::nullopt,
       201},
      {"DELETE", "/.qv-building.tmp", {}, std::nullopt, 204},
  };
  for (const auto& c : cases) {
    auto r = curl.request(c.method, server.url(c.path), c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
  }
  EXPECT_EQ(dir.read("root/.qv-notes.txt"), "new notes");
  EXPECT_EQ(dir.read("root/.qv-new.tmp"), "data");
  // The original was deleted by the last request, so the copy must hold the content on its own.
  EXPECT_EQ(dir.read("root/.qv-folder/copy.tmp"), "mine, after all");
  EXPECT_EQ(dir.read("root/docs/.qv-backup/moved"), "kept");
  EXPECT_FALSE(dir.exists("root/.qv-copy"));
  EXPECT_FALSE(dir.exists("root/.qv-building.tmp"));
}

TEST_F(TemporaryItems, AnUploadBodyIsHiddenOnlyWhileItArrives) {
  test::BinaryServer server(dir.path() + "/root", "user", "secret", {}, environment());
  test::RawClient upload(server.port());
  const size_t size = 3 << 20;
  // Sends 1572864 of the 3145728 bytes, which leaves the body file in place for the requests
  // below.
  startUpload(upload, "/big.bin", size, size / 2);
  // The server creates the file some time after the bytes were sent; its name is not known
  // beforehand and is read from the folder.
  ASSERT_TRUE(eventually([&] { return !temporaryNames(dir.file("root")).empty(); }));
  std::string body = temporaryNames(dir.file("root")).front();

  test::CurlClient curl;
  auto listing = curl.request("PROPFIND", server.url("/"), {"Depth: 1"});
  EXPECT_EQ(listing.status, 207);
  EXPECT_EQ(listing.body.find(body), std::string::npos) << listing.body;
  // Hiding must go by the item being built, not by the prefix, so the user's file stays in the
  // same listing.
  EXPECT_NE(listing.body.find("/.qv-notes.txt<"), std::string::npos) << listing.body;
  struct Case {
    const char* method;
    std::vector<std::string> headers;
    std::string path;
  };
  // The last two aim at the hidden name as a destination: they must not write over the arriving
  // body, and they get the same 404 as a direct request.
  const Case cases[] = {
      {"GET", {}, "/" + body},
      {"PROPFIND", {"Depth: 0"}, "/" + body},
      {"DELETE", {}, "/" + body},
      {"COPY", {"Destination: " + server.url("/" + body)}, "/keep.txt"},
      {"MOVE", {"Destination: " + server.url("/" + body)}, "/keep.txt"},
  };
  for (const auto& c : cases) {
    auto r = curl.request(c.method, server.url(c.path), c.headers);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
  }
  // A MOVE that was refused too late would have taken its source away.
  EXPECT_EQ(dir.read("root/keep.txt"), "kept");

  // The remainder is computed from the size instead of sending the half again, so the total is
  // right for an odd size too.
  upload.send(std::string(size - size / 2, 'b'));
  auto stored = upload.readResponse();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 201);
  EXPECT_EQ(fs::file_size(dir.file("root/big.bin")), size);
  // Once the upload has been answered, no file may be left under a temporary name.
  EXPECT_TRUE(temporaryNames(dir.file("root")).empty());
}

// A PUT whose folder a client moves while its body arrives answers 409; its
// body file, carried along by the move, is removed there at once.
TEST_F(TemporaryItems, AFailedUploadsBodyIsRemovedWhereAMoveOfItsFolderTookIt) {
  dir.mkdir("root/folder");
  test::BinaryServer server(dir.path() + "/root", "user", "secret", {}, environment());
  test::RawClient upload(server.port());
  const size_t size = 3 << 20;
  startUpload(upload, "/folder/big.bin", size, size / 2);
  // The folder may be moved only once the body file is inside it; moved earlier, the upload would
  // have nothing for the move to carry along.
  ASSERT_TRUE(eventually([&] { return !temporaryNames(dir.file("root/folder")).empty(); }));
  // Renamed directly on disk, so the server is not told and has to find out when it completes the
  // upload.
  fs::rename(dir.file("root/folder"), dir.file("root/moved"));
  upload.send(std::string(size - size / 2, 'b'));
  auto refused = upload.readResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  // Polled, because the removal may come a moment after the 409 is sent.
  EXPECT_TRUE(eventually([&] { return temporaryNames(dir.file("root/moved")).empty(); }))
      << "the body file was left in the moved folder";
  // Finishing the upload must not bring the old folder back.
  EXPECT_FALSE(dir.exists("root/folder"));
  EXPECT_TRUE(eventually([&] {
    return server.log().find("where a move of its folder took it") != std::string::npos;
  })) << server.log();
  expectUserItemsIntact();
}

// A run killed while a body arrives leaves it beside its destination; the
// next start removes it.
TEST_F(TemporaryItems, AKilledUploadsBodyIsRemovedAtTheNextStart) {
  std::string leftover;
  {
    test::BinaryServer server(dir.path() + "/root", "user", "secret", {}, environment());
    test::RawClient upload(server.port());
    startUpload(upload, "/docs/big.bin", 3 << 20, 1 << 20);
    ASSERT_TRUE(eventually([&] { return !temporaryNames(dir.file("root/docs")).empty(); }));
    // The full path is noted while the server still runs, because the next server is asked about
    // exactly this file.
    leftover = dir.file("root/docs/" + temporaryNames(dir.file("root/docs")).front());
    ::kill(server.pid(), SIGKILL);
    // A process ended by a signal is reported as 128 plus the signal's number, here 128 + 9 = 137.
    // SIGKILL cannot be caught, so no clean-up of its own could run.
    EXPECT_EQ(server.stop(), 128 + SIGKILL);
  }
  // Shows that the file outlived the kill; without this, its absence after the next start would
  // prove nothing.
  ASSERT_TRUE(fs::exists(leftover));
  test::BinaryServer next(dir.path() + "/root", "user", "secret", {}, environment());
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_NE(next.log().find("Removed \"" + leftover + "\""), std::string::npos) << next.log();
  // The partial body is discarded, not put in place under the name the client asked for.
  EXPECT_FALSE(dir.exists("root/docs/big.bin"));
  expectUserItemsIntact();
}

}  // namespace
}  // namespace qv
