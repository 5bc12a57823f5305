/*
 * Runs MKCOL, COPY and MOVE through DAVResponse::create on a temporary folder and checks both the
 * answer and what is on disk afterwards. The fixture fills that folder before each test, and its
 * helpers build the headers, with the Host header and the destination URL taken from the same
 * constant so that they match. A null response stands for 404, so tests that expect another status
 * assert a non-null pointer first. Within a test, requests often build on the files that earlier
 * ones left behind, so their order matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "DAVTestUtil.h"
#include "TestSupport.h"
#include "webdav/DAVResponse.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
// Serves as the Host header and as the authority in url(). The two must be the same text, because
// a Destination on another host gets no response.
constexpr const char* kHost = "127.0.0.1:8080";

class DAVCollectionsTest : public ::testing::Test {
 protected:
  // Creates exactly four entries at the top level: two files and two folders. A later test counts
  // them to prove that nothing else was written, so adding one here means changing that number.
  void SetUp() override {
    root.write("file.txt", "source file");
    root.write("tree/a.txt", "A");
    root.write("tree/deep/b.txt", "B");
    root.write("existing.txt", "old content");
    root.write("existingdir/keep.txt", "keep");
  }

  std::shared_ptr<DAVResponse> request(const std::string& method, const std::string& resource,
                                       HeaderFields headers) {
    return DAVResponse::create(method, headers, std::nullopt, resource, root.path());
  }
  // Sends Depth with COPY alone. An absent overwrite leaves out the header, which the tests below
  // expect to behave like permission to overwrite.
  std::shared_ptr<DAVResponse> copyOrMove(const std::string& method, const std::string& resource,
                                          const std::string& destination,
                                          std::optional<std::string> overwrite = std::nullopt) {
    HeaderFields headers = headerFields({{"Host", kHost}, {"Destination", destination}});
    if (method == "COPY") headers.set("Depth", "infinity");
    if (overwrite) headers.set("Overwrite", *overwrite);
    return request(method, resource, headers);
  }
  static std::string url(const std::string& path) { return std::string("http://") + kHost + path; }

  // googletest builds a new fixture object for each test, so changes made here do not reach the
  // next one.
  TempDir root;
};

TEST_F(DAVCollectionsTest, MkcolStatuses) {
  root.mkdir("parent");
  struct Case {
    const char* resource;
    // The rows run in order on one folder: the first creates "parent/new", which is why the same
    // request then gets 405. A missing parent gives 409, but a parent that is a file gives 405.
    int64_t status;
  } cases[] = {
      {"parent/new", 201},      // created
      {"parent/new", 405},      // exists now
      {"file.txt", 405},        // a file is there
      {"", 405},                // the root
      {"missing/new", 409},     // no parent
      {"file.txt/child", 405},  // parent is a file
  };
  for (const auto& c : cases) {
    // The body is sent to show that it has no influence: the first row still creates its folder.
    auto response =
        DAVResponse::create("MKCOL", HeaderFields(), bodyOf("<ignored/>"), c.resource, root.path());
    ASSERT_NE(response, nullptr) << c.resource;
    EXPECT_EQ(response->status(), c.status) << c.resource;
    EXPECT_EQ(response->contentLength(), 0u);
  }
  EXPECT_TRUE(fs::is_directory(root.file("parent/new")));
  // The 409 row must not have created the missing parent on the way.
  EXPECT_FALSE(root.exists("missing"));
  // A path that leaves the root gets no response at all, rather than an error status.
  EXPECT_EQ(request("MKCOL", "../outside", HeaderFields()), nullptr);
}

TEST_F(DAVCollectionsTest, CopyDepthDecidesWhetherMembersComeAlong) {
  struct Case {
    const char* source;
    std::optional<std::string> depth;
    const char* destination;
    bool copied;  // false: no response (404)
  } cases[] = {
      {"tree", std::nullopt, "/deep1", true},  // no Depth is infinity
      {"tree", "infinity", "/deep2", true},   {"tree", "0", "/shallow", true},
      {"file.txt", "0", "/copy0.txt", true},  {"file.txt", std::nullopt, "/copy.txt", true},
      {"file.txt", "1", "/copy1.txt", false}, {"file.txt", "Infinity", "/copyI.txt", false},
  };
  for (const auto& c : cases) {
    HeaderFields headers = headerFields({{"Host", kHost}, {"Destination", url(c.destination)}});
    if (c.depth) headers.set("Depth", *c.depth);
    auto response = request("COPY", c.source, headers);
    std::string name = std::string(c.destination) + " " + c.depth.value_or("(absent)");
    if (!c.copied) {
      EXPECT_EQ(response, nullptr) << name;
      // Adding 1 skips the leading slash, because the helper takes paths relative to the root.
      EXPECT_FALSE(root.exists(c.destination + 1)) << name;
      continue;
    }
    ASSERT_NE(response, nullptr) << name;
    EXPECT_EQ(response->status(), 201) << name;
  }
  EXPECT_EQ(root.read("deep1/deep/b.txt"), "B");
  EXPECT_EQ(root.read("deep2/a.txt"), "A");
  EXPECT_TRUE(fs::is_directory(root.file("shallow")));
  // With Depth 0 the folder itself is created but none of its members come along.
  EXPECT_TRUE(fs::is_empty(root.file("shallow")));
  EXPECT_EQ(root.read("copy0.txt"), "source file");
  EXPECT_EQ(root.read("copy.txt"), "source file");

  // Depth 0 over an existing folder replaces it with an empty one.
  auto replace = request(
      "COPY", "tree",
      headerFields({{"Host", kHost}, {"Destination", url("/existingdir")}, {"Depth", "0"}}));
  ASSERT_NE(replace, nullptr);
  // 204 instead of 201, because something was already there. The old "keep.txt" has to go as well,
  // otherwise the result would be a merge.
  EXPECT_EQ(replace->status(), 204);
  EXPECT_TRUE(fs::is_empty(root.file("existingdir")));
  EXPECT_EQ(root.read("tree/deep/b.txt"), "B");
  EXPECT_TRUE(leftoverTemporaries(root.path()).empty());
  auto move =
      request("MOVE", "file.txt",
              headerFields({{"Host", kHost}, {"Destination", url("/moved.txt")}, {"Depth", "0"}}));
  // MOVE does not read Depth.
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(move->status(), 201);
  EXPECT_EQ(root.read("moved.txt"), "source file");
  EXPECT_FALSE(root.exists("file.txt"));
}

TEST_F(DAVCollectionsTest, CopyAndMoveToNewNames) {
  // The destination is decoded, so "%20" becomes a space, and the slash at the end does not change
  // the name.
  auto copy = copyOrMove("COPY", "tree", url("/tree%20copy/"));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->status(), 201);
  EXPECT_EQ(root.read("tree copy/a.txt"), "A");
  EXPECT_EQ(root.read("tree copy/deep/b.txt"), "B");
  EXPECT_EQ(root.read("tree/deep/b.txt"), "B");

  // Uses up "tree", so it has to come after the copy above, which needs it as its source.
  auto move = copyOrMove("MOVE", "tree", url("/existingdir/moved"));
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(move->status(), 201);
  EXPECT_EQ(root.read("existingdir/moved/deep/b.txt"), "B");
  EXPECT_FALSE(root.exists("tree"));

  auto rename = copyOrMove("MOVE", "file.txt", url("/new%20name"));
  ASSERT_NE(rename, nullptr);
  EXPECT_EQ(rename->status(), 201);
  EXPECT_EQ(root.read("new name"), "source file");

  // A name that is not UTF-8 is a name like any other.
  auto bytes = copyOrMove("MOVE", "new name", url("/x%FF.txt"));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes->status(), 201);
  // The byte 0xFF reaches the disk unchanged, so the destination is decoded without the demand for
  // UTF-8 that percentDecode makes by default.
  EXPECT_EQ(root.read("x\xFF.txt"), "source file");
  EXPECT_TRUE(leftoverTemporaries(root.path()).empty());
}

TEST_F(DAVCollectionsTest, DestinationMustNameAPathBelowTheRoot) {
  // Needed for the sibling case: a folder whose name is the root's plus "2" starts with the same
  // text as the root, so a plain prefix comparison of the paths would take it for a place inside.
  std::string rootName = fs::path(root.path()).filename().string();
  struct Case {
    const char* name;
    std::optional<std::string> destination;
    std::optional<std::string> host;
  } cases[] = {
      {"another host", "http://example.org/x.txt", kHost},
      {"a bare path", "/x.txt", kHost},
      {"an address for the host name", "http://[::1]:8080/x.txt", kHost},
      {"climbing out", url("/../x.txt"), kHost},
      {"climbing out after a folder", url("/tree/../../x.txt"), kHost},
      {"climbing into a sibling", url("/../" + rootName + "2/x.txt"), kHost},
      {"escaped dots", url("/%2e%2e/x.txt"), kHost},
      {"the root itself", url("/"), kHost},
      {"a sub folder and back up to the root", url("/tree/.."), kHost},
      {"a NUL byte", url("/x%00.txt"), kHost},
      {"a NUL byte before dots", url("/tree%00/../../x.txt"), kHost},
      {"no Destination", std::nullopt, kHost},
      {"no Host", url("/x.txt"), std::nullopt},
      {"an empty Host", url("/x.txt"), ""},
  };
  for (const char* method : {"COPY", "MOVE"}) {
    for (const auto& c : cases) {
      HeaderFields headers = headerFields({{"Depth", "infinity"}});
      if (c.destination) headers.set("Destination", *c.destination);
      if (c.host) headers.set("Host", *c.host);
      // All rows use the same source, so a single MOVE that went through would make the later ones
      // fail for want of a file.
      EXPECT_EQ(request(method, "file.txt", headers), nullptr) << method << ": " << c.name;
    }
    // A Destination that is no URI at all is refused as malformed.
    HeaderFields headers =
        headerFields({{"Depth", "infinity"}, {"Host", kHost}, {"Destination", url("/x%zz.txt")}});
    auto refused = request(method, "file.txt", headers);
    ASSERT_NE(refused, nullptr) << method;
    EXPECT_EQ(refused->status(), 400) << method;
  }
  // The source is intact after all refused moves, and "x.txt" exists neither in the root nor in
  // the folder above it, where the climbing paths would have put it.
  EXPECT_EQ(root.read("file.txt"), "source file");
  EXPECT_FALSE(fs::exists(fs::path(root.path()).parent_path() / "x.txt"));
  EXPECT_FALSE(root.exists("x.txt"));
}

TEST_F(DAVCollectionsTest, DestinationSchemeAndAuthorityMustBeOurs) {
  struct Case {
    const char* destination;
    bool secure;    // the server speaks TLS
    bool accepted;  // answered 201 and written; otherwise no response (404), nothing written
    bool malformed = false;  // no URI without a fragment: answered 400, nothing written
  } cases[] = {
      {"http://127.0.0.1:8080/x.txt", false, true},
      {"HTTP://127.0.0.1:8080/x.txt", false, true},
      {"https://127.0.0.1:8080/x.txt", true, true},
      {"https://127.0.0.1:8080/x.txt", false, false},
      {"http://127.0.0.1:8080/x.txt", true, false},
      {"ftp://127.0.0.1:8080/x.txt", false, false},
      {"http://evil.example/127.0.0.1:8080/x.txt", false, false},
      {"http://evil.example/?127.0.0.1:8080/x.txt", false, false},
      {"http://127.0.0.1:8080.evil.example/x.txt", false, false},
      {"http://127.0.0.1:80801/x.txt", false, false},
      {"http://user@127.0.0.1:8080/x.txt", false, false},
      {"http://127.0.0.1/x.txt", false, false},
      {"//127.0.0.1:8080/x.txt", false, false},
      {"127.0.0.1:8080/x.txt", false, false, true},
      {"http:/127.0.0.1:8080/x.txt", false, false, true},
      {"http://127.0.0.1:8080 /x.txt", false, false, true},
      {"http://127.0.0.1:8080/x.txt#frag", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.destination) + (c.secure ? " over TLS" : ""));
    HeaderFields headers =
        headerFields({{"Host", kHost}, {"Destination", c.destination}, {"Depth", "infinity"}});
    auto response =
        DAVResponse::create("COPY", headers, std::nullopt, "file.txt", root.path(), c.secure);
    if (c.accepted) {
      ASSERT_NE(response, nullptr);
      EXPECT_EQ(response->status(), 201);
      EXPECT_EQ(root.read("x.txt"), "source file");
      // Clears the way for the next accepted row, which would otherwise replace the file and
      // answer 204, and for the refused rows, which check that it is absent.
      fs::remove(root.file("x.txt"));
    } else if (c.malformed) {
      ASSERT_NE(response, nullptr);
      EXPECT_EQ(response->status(), 400);
      EXPECT_FALSE(root.exists("x.txt"));
    } else {
      EXPECT_EQ(response, nullptr);
      EXPECT_FALSE(root.exists("x.txt"));
    }
  }
  // Counts the top level without descending. Four is the number of entries that SetUp creates, so
  // a file written under an unexpected name would show up here.
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 4)
      << "nothing else was written";
}

TEST_F(DAVCollectionsTest, MissingSourceIsNotFound) {
  EXPECT_EQ(copyOrMove("COPY", "missing.txt", url("/x.txt")), nullptr);
  EXPECT_EQ(copyOrMove("MOVE", "missing.txt", url("/x.txt")), nullptr);
  // A source outside the root is treated like a missing one, although a "file.txt" does exist
  // inside the root.
  EXPECT_EQ(copyOrMove("MOVE", "../file.txt", url("/x.txt")), nullptr);
}

// Both a missing parent and a parent that is a file give 409, and no folders are created to make
// the path fit. The first MOVE must fail without touching the source, since the next request uses
// it again.
TEST_F(DAVCollectionsTest, DestinationParentMustBeAFolder) {
  for (const char* method : {"COPY", "MOVE"}) {
    for (const char* destination : {"/nofolder/x.txt", "/existing.txt/x.txt"}) {
      auto response = copyOrMove(method, "file.txt", url(destination));
      ASSERT_NE(response, nullptr);
      EXPECT_EQ(response->status(), 409) << method << " " << destination;
    }
  }
  EXPECT_EQ(root.read("file.txt"), "source file");
}

// The refusal must come before anything is changed: the target keeps its content, and the source
// is still there even after the MOVE.
TEST_F(DAVCollectionsTest, OverwriteFalseKeepsTheExistingItem) {
  for (const char* method : {"COPY", "MOVE"}) {
    auto response = copyOrMove(method, "file.txt", url("/existing.txt"), "F");
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status(), 412) << method;
  }
  EXPECT_EQ(root.read("existing.txt"), "old content");
  EXPECT_EQ(root.read("file.txt"), "source file");
}

TEST_F(DAVCollectionsTest, OverwriteReplacesTheExistingItemWith204) {
  struct Case {
    const char* method;
    const char* source;
    const char* destination;
    std::optional<std::string> overwrite;
    const char* checkFile;  // relative to the destination, "" for the destination itself
    const char* expected;
  } cases[] = {
      {"COPY", "file.txt", "existing.txt", std::nullopt, "", "source file"},
      {"COPY", "tree", "existingdir", "T", "deep/b.txt", "B"},
      {"COPY", "file.txt", "existingdir", "T", "", "source file"},
      {"MOVE", "tree", "existing.txt", "T", "a.txt", "A"},
      {"MOVE", "file.txt", "existingdir", std::nullopt, "", "source file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.source + " -> " + c.destination);
    // Every row gets its own folder, because a MOVE uses up its source and each row needs the old
    // target in place.
    TempDir fresh;
    fresh.write("file.txt", "source file");
    fresh.write("tree/a.txt", "A");
    fresh.write("tree/deep/b.txt", "B");
    fresh.write("existing.txt", "old content");
    fresh.write("existingdir/keep.txt", "keep");
    HeaderFields headers = headerFields({{"Host", kHost},
                                         {"Destination", url(std::string("/") + c.destination)},
                                         {"Depth", "infinity"}});
    if (c.overwrite) headers.set("Overwrite", *c.overwrite);
    auto response = DAVResponse::create(c.method, headers, std::nullopt, c.source, fresh.path());
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status(), 204);
    // The slash is added just when checkFile is not empty: "existingdir" and "deep/b.txt" give
    // "existingdir/deep/b.txt", while "" leaves the destination itself.
    std::string check = std::string(c.destination) + (*c.checkFile ? "/" : "") + c.checkFile;
    EXPECT_EQ(fresh.read(check), c.expected);
    EXPECT_FALSE(fresh.exists(std::string(c.destination) + "/keep.txt"));  // replaced, not merged
    // One comparison serves both methods: the source must still exist after COPY and be gone after
    // MOVE.
    EXPECT_EQ(fresh.exists(c.source), std::string(c.method) == "COPY");
    EXPECT_TRUE(leftoverTemporaries(fresh.path()).empty());
  }
}

TEST_F(DAVCollectionsTest, AFailedCopyLeavesTheExistingItemIntact) {
  // A folder holding a named pipe cannot be copied.
  ASSERT_EQ(mkfifo(root.file("tree/pipe").c_str(), 0600), 0);
  auto response = copyOrMove("COPY", "tree", url("/existingdir"), "T");
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status(), 403);
  // The old folder has to survive a copy that fails partway, so it may not be removed before the
  // new content is complete. The absent "a.txt" shows that nothing was merged into it either.
  EXPECT_EQ(root.read("existingdir/keep.txt"), "keep");
  EXPECT_FALSE(root.exists("existingdir/a.txt"));
  EXPECT_TRUE(leftoverTemporaries(root.path()).empty());

  // The pipe is still in the source, so the same failure now meets a destination that did not
  // exist before.
  auto fresh = copyOrMove("COPY", "tree", url("/newdir"));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->status(), 403);
  EXPECT_FALSE(root.exists("newdir"));  // nothing half-copied
  EXPECT_TRUE(leftoverTemporaries(root.path()).empty());
}

// Copying a folder into itself would keep adding to what is being copied, and moving it there
// would cut it off from the root. The folder as its own destination is refused in the same way,
// although no level is added.
TEST_F(DAVCollectionsTest, AnItemCannotGoIntoItself) {
  for (const char* method : {"COPY", "MOVE"}) {
    for (const char* destination : {"/tree/inner", "/tree/deep/inner", "/tree"}) {
      auto response = copyOrMove(method, "tree", url(destination));
      ASSERT_NE(response, nullptr);
      EXPECT_EQ(response->status(), 403) << method << " " << destination;
    }
  }
  // The last of the six requests is a MOVE of "tree" onto itself, so this also shows that the
  // source was not removed to make room for the result.
  EXPECT_EQ(root.read("tree/deep/b.txt"), "B");
  EXPECT_FALSE(root.exists("tree/inner"));
  // The root is the source of nothing: everything lies inside it.
  auto rootCopy = copyOrMove("COPY", "", url("/rootcopy"));
  ASSERT_NE(rootCopy, nullptr);
  EXPECT_EQ(rootCopy->status(), 403);
  EXPECT_FALSE(root.exists("rootcopy"));
}

TEST_F(DAVCollectionsTest, CopiesSymbolicLinksAsLinks) {
  // The link target is relative and "a.txt" exists in both folders, so the copied link resolves
  // within the copy.
  ASSERT_EQ(symlink("a.txt", root.file("tree/link").c_str()), 0);
  auto response = copyOrMove("COPY", "tree", url("/copied"));
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status(), 201);
  EXPECT_TRUE(fs::is_symlink(root.file("copied/link")));
  // The stored target text must be the same as before. Following the link would have produced a
  // regular file with the content of "a.txt".
  EXPECT_EQ(fs::read_symlink(root.file("copied/link")), "a.txt");
}

}  // namespace
}  // namespace qv::test
