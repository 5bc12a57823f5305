/*
 * Drives LOCK and UNLOCK requests through DAVResponse::create against a temporary folder and
 * checks status, headers, body and the files left on disk. A typical test builds headers and a
 * lockinfo body, calls the fixture's lock(), and turns the reply into a Discovery with
 * readDiscovery, whose strict parse also proves the reply well-formed. Three outcomes are kept
 * apart: a null response means not found, 400 or 403 comes with an empty body, and 200 carries the
 * lock description. Lock tokens are checked for form and for agreement between body and header,
 * since a fresh one cannot be predicted.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "DAVTestUtil.h"
#include "TestSupport.h"
#include "webdav/DAVResponse.h"

namespace qv::test {
namespace {

// The arguments go into the markup as they are, so text with reserved characters must arrive
// already escaped. The defaults describe an exclusive write lock, which lets a test vary just the
// part it is about.
std::string lockBody(const std::string& scope = "exclusive", const std::string& type = "write",
                     const std::string& ownerHref = "http://example.org/~alice") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:lockinfo "
         "xmlns:D=\"DAV:\"><D:lockscope><D:" +
         scope + "/></D:lockscope><D:locktype><D:" + type + "/></D:locktype><D:owner><D:href>" +
         ownerHref + "</D:href></D:owner></D:lockinfo>";
}

// "urn:uuid:" and a UUID in its hyphenated hexadecimal form.
bool isUuidToken(const std::string& token) {
  const std::string prefix = "urn:uuid:";
  // 36 is 32 hexadecimal digits plus four hyphens. Checking the size first keeps the indexing
  // below in range.
  if (!token.starts_with(prefix) || token.size() != prefix.size() + 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = token[prefix.size() + i];
    // The groups have 8, 4, 4, 4 and 12 digits, which puts the hyphens at offsets 8, 13, 18 and
    // 23.
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters because isxdigit is undefined for negative char values. UUID version and
    // variant are not examined.
    if (hyphen ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The two flags tell an element that is missing from one that is present with empty text, which
// the strings alone could not show.
struct Discovery {
  std::string type, scope, depth, owner, timeout, token, lockRoot;
  bool hasOwner = false, hasTimeout = false;
};

// Reads the lock-discovery document strictly: it must be well-formed.
std::optional<Discovery> readDiscovery(const std::string& body) {
  XMLDoc document = parseStrict(body);
  if (!document) return std::nullopt;
  xmlNode* root = xmlDocGetRootElement(document.get());
  if (!isElement(root, "prop")) return std::nullopt;
  // Type and scope are given by the name of an empty child, as in
  // <D:locktype><D:write/></D:locktype>, so the element name is read instead of text. A text node
  // in front would be reported as "text" and fail the comparison.
  auto firstChildName = [](xmlNode* n) {
    return n && n->children ? std::string(reinterpret_cast<const char*>(n->children->name)) : "";
  };
  Discovery d;
  auto active = elements(root, "activelock");
  // A reply describes exactly one lock; none or several count as unreadable.
  if (active.size() != 1) return std::nullopt;
  // Gives the first match or null, so a repeated element goes unnoticed here.
  auto one = [&](const char* name) {
    auto found = elements(active[0], name);
    return found.empty() ? nullptr : found[0];
  };
  d.type = firstChildName(one("locktype"));
  d.scope = firstChildName(one("lockscope"));
  d.depth = textOf(one("depth"));
  if (xmlNode* owner = one("owner")) {
    d.hasOwner = true;
    d.owner = textOf(owner);
  }
  if (xmlNode* timeout = one("timeout")) {
    d.hasTimeout = true;
    d.timeout = textOf(timeout);
  }
  d.token = textOf(one("locktoken"));
  d.lockRoot = textOf(one("lockroot"));
  return d;
}

// GoogleTest builds a new fixture for each test, so files created by one test are not seen by
// another.
class DAVLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("file.txt", "content");
    root.mkdir("folder");
  }
  // Keeps a missing body (nullopt) distinct from an empty one (""), and passes no scheme flag. The
  // result is null when the resource is not found.
  std::shared_ptr<DAVResponse> lock(const std::string& resource, HeaderFields headers,
                                    std::optional<std::string> body) {
    return DAVResponse::create("LOCK", headers, body ? bodyOf(*body) : std::nullopt, resource,
                               root.path());
  }
  TempDir root;
};

TEST_F(DAVLockTest, GrantsAnExclusiveWriteLockOfDepthZero) {
  auto response =
      lock("file.txt",
           headerFields({{"Depth", "0"}, {"Host", "127.0.0.1:8080"}, {"Timeout", "Second-3600"}}),
           lockBody());
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->httpHeaders().get("Content-Type"), "application/xml; charset=\"utf-8\"");
  std::string body = readWholeBody(*response);
  // Start and end are compared byte by byte, which fixes the declaration, prefix and line breaks
  // that a parsed comparison would overlook.
  EXPECT_TRUE(
      body.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:prop xmlns:D=\"DAV:\">\n"));
  EXPECT_TRUE(body.ends_with("</D:activelock>\n</D:lockdiscovery>\n</D:prop>"));
  std::optional<Discovery> d = readDiscovery(body);
  ASSERT_TRUE(d) << body;
  EXPECT_EQ(d->type, "write");
  EXPECT_EQ(d->scope, "exclusive");
  EXPECT_EQ(d->depth, "0");
  EXPECT_EQ(d->owner, "http://example.org/~alice");
  EXPECT_EQ(d->timeout, "Second-3600");
  EXPECT_TRUE(isUuidToken(d->token)) << d->token;
  EXPECT_EQ(d->lockRoot, "http://127.0.0.1:8080/file.txt");
  // The header carries the same token as the body, but in angle brackets.
  EXPECT_EQ(response->httpHeaders().get("Lock-Token"), "<" + d->token + ">");
}

// The second exclusive lock is granted although the first was not released: an earlier grant does
// not block a later one, and only the token differs.
TEST_F(DAVLockTest, EachGrantCarriesAFreshToken) {
  HeaderFields headers = headerFields({{"Depth", "0"}, {"Host", "h"}});
  auto first = lock("file.txt", headers, lockBody());
  auto second = lock("file.txt", headers, lockBody());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->status(), 200);
  EXPECT_NE(first->httpHeaders().get("Lock-Token"), second->httpHeaders().get("Lock-Token"));
}

// The owner here is bare text without an href, and such an owner is not reported back. The empty
// resource name stands for the root folder itself.
TEST_F(DAVLockTest, OptionalElementsAreLeftOutWhenAbsent) {
  std::string body =
      "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
      "</D:locktype><D:owner>plain owner text</D:owner></D:lockinfo>";
  auto response = lock("", headerFields({{"Depth", "0"}}), body);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status(), 200);
  std::optional<Discovery> d = readDiscovery(readWholeBody(*response));
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->hasOwner);
  EXPECT_FALSE(d->hasTimeout);
  EXPECT_EQ(d->lockRoot, "/");  // no Host header: the lock root is an absolute path
}

// Host and port are the same in both rows, so the scheme can come only from the flag, not from a
// guess based on the port.
TEST_F(DAVLockTest, TheLockRootNamesTheSchemeTheRequestCameBy) {
  struct Case {
    bool secure;
    const char* lockRoot;
  } cases[] = {{false, "http://h:8443/file.txt"}, {true, "https://h:8443/file.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secure ? "over TLS" : "in the clear");
    auto response = DAVResponse::create("LOCK", headerFields({{"Depth", "0"}, {"Host", "h:8443"}}),
                                        bodyOf(lockBody()), "file.txt", root.path(), c.secure);
    ASSERT_NE(response, nullptr);
    ASSERT_EQ(response->status(), 200);
    std::optional<Discovery> d = readDiscovery(readWholeBody(*response));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->lockRoot, c.lockRoot);
  }
}

TEST_F(DAVLockTest, ClientTextIsEscapedSoTheReplyStaysWellFormed) {
  std::string owner = "<&>\"' owner";
  // The owner is escaped once for the request. The server sees it decoded and has to escape it
  // again, or the strict parse of the reply would fail.
  std::string body = lockBody("exclusive", "write", "&lt;&amp;&gt;\"' owner");
  auto response = lock("a <&> b.txt", headerFields({{"Depth", "0"}, {"Host", "h<&>"}}), body);
  ASSERT_NE(response, nullptr);
  ASSERT_EQ(response->status(), 200);
  std::string reply = readWholeBody(*response);
  std::optional<Discovery> d = readDiscovery(reply);
  ASSERT_TRUE(d) << reply;
  EXPECT_EQ(d->owner, owner);
  // The resource path is percent-escaped like the hrefs of a listing.
  EXPECT_EQ(d->lockRoot, "http://h<&>/a%20%3C%26%3E%20b.txt");
  // The file is created under its raw name; percent-escaping applies only to the URL in the reply.
  EXPECT_TRUE(root.exists("a <&> b.txt"));
}

// Entries are tried from left to right and unusable ones skipped: "Extend-9, second-0600" passes
// over the first, ignores case in the second and drops its leading zero, giving Second-600.
// 4100000000 exceeds a signed 32-bit integer and must still come back unchanged, while larger
// numbers are capped at 2^32-1. With no usable entry the lock is still granted, just without a
// timeout.
TEST_F(DAVLockTest, TheTimeoutIsTheFirstOneGranted) {
  struct Case {
    const char* header;
    const char* granted;  // null: no timeout element
  } cases[] = {
      {"Second-3600", "Second-3600"},
      {"Infinite, Second-4100000000", "Infinite"},
      {"Second-4100000000, Infinite", "Second-4100000000"},
      {"Extend-9, second-0600", "Second-600"},
      {" infinite ", "Infinite"},
      {"Second-99999999999", "Second-4294967295"},  // the grammar's largest value
      {"Second-, Second-x1, Second-1<&>", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto response =
        lock("file.txt", headerFields({{"Depth", "0"}, {"Timeout", c.header}}), lockBody());
    ASSERT_NE(response, nullptr);
    ASSERT_EQ(response->status(), 200) << c.header;
    std::optional<Discovery> d = readDiscovery(readWholeBody(*response));
    ASSERT_TRUE(d) << c.header;
    EXPECT_EQ(d->hasTimeout, c.granted != nullptr) << c.header;
    if (c.granted) {
      EXPECT_EQ(d->timeout, c.granted) << c.header;
    }
  }
}

// A file has no members, so an absent Depth, infinity and 0 all yield a lock of depth 0, though a
// Depth of 1 is refused even there. For a folder only 0 is accepted, because an absent Depth means
// infinity.
TEST_F(DAVLockTest, DepthMakesNoDifferenceForAFile) {
  struct Case {
    const char* resource;
    std::optional<std::string> depth;
    int64_t status;
  } cases[] = {
      {"file.txt", std::nullopt, 200},  // no Depth is infinity
      {"file.txt", "infinity", 200},
      {"file.txt", "0", 200},
      {"missing.txt", std::nullopt, 200},  // becomes an empty file
      {"folder", "0", 200},
      {"folder", std::nullopt, 403},
      {"folder", "infinity", 403},
      {"file.txt", "1", 403},
  };
  for (const auto& c : cases) {
    HeaderFields headers;
    if (c.depth) headers.set("Depth", *c.depth);
    auto response = lock(c.resource, headers, lockBody());
    std::string name = std::string(c.resource) + " " + c.depth.value_or("(absent)");
    ASSERT_NE(response, nullptr) << name;
    EXPECT_EQ(response->status(), c.status) << name;
    // A refusal has no lock description to read.
    if (c.status != 200) continue;
    std::optional<Discovery> d = readDiscovery(readWholeBody(*response));
    ASSERT_TRUE(d) << name;
    EXPECT_EQ(d->depth, "0") << name;
  }
  EXPECT_EQ(root.read("missing.txt"), "");
}

// Locking an unmapped name leaves an empty file and no temporary ones beside it. The missing
// parent folder is not created; that request gets 403 and no token.
TEST_F(DAVLockTest, LockingAMissingFileCreatesItWhereItsFolderExists) {
  auto created = lock("folder/new.txt", headerFields({{"Depth", "0"}}), lockBody());
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->status(), 200);
  EXPECT_TRUE(root.exists("folder/new.txt"));
  EXPECT_EQ(root.read("folder/new.txt"), "");
  EXPECT_TRUE(leftoverTemporaries(root.file("folder")).empty());

  auto refused = lock("nofolder/new.txt", headerFields({{"Depth", "0"}}), lockBody());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->status(), 403);
  EXPECT_EQ(refused->contentLength(), 0u);
  EXPECT_FALSE(refused->httpHeaders().has("Lock-Token"));
  EXPECT_FALSE(root.exists("nofolder"));
}

// An empty or absent body asks for a refresh, which needs an If header with a state token that is
// not negated. The If values with an empty body parse correctly but offer no such token, hence 403
// and not 400. In the last row the token is usable, but a body is present, so the request is
// judged by that body and lacks lockinfo.
TEST_F(DAVLockTest, RefusesAnythingButExclusiveWriteDepthZero) {
  struct Case {
    const char* name;
    std::optional<std::string> depth;
    std::optional<std::string> body;
    std::optional<std::string> ifHeader;
  } cases[] = {
      {"shared scope", "0", lockBody("shared"), std::nullopt},
      {"other type", "0", lockBody("exclusive", "read"), std::nullopt},
      {"If without a state token", "0", "", "([\"etag\"])"},
      {"If with a negated token only", "0", "", "(Not <urn:uuid:x>)"},
      {"empty body without If", "0", "", std::nullopt},
      {"no body without If", "0", std::nullopt, std::nullopt},
      {"document without lockinfo", "0", "<D:propfind xmlns:D=\"DAV:\"/>", "(<urn:uuid:x>)"},
  };
  for (const auto& c : cases) {
    HeaderFields headers;
    if (c.depth) headers.set("Depth", *c.depth);
    if (c.ifHeader) headers.set("If", *c.ifHeader);
    auto response = lock("file.txt", headers, c.body);
    ASSERT_NE(response, nullptr) << c.name;
    EXPECT_EQ(response->status(), 403) << c.name;
    EXPECT_EQ(response->contentLength(), 0u) << c.name;
  }
}

// An empty body with a state token in If refreshes a lock. No lock was granted beforehand in this
// test, and the reply simply repeats the token from the header. In the third row the first list
// holds only a negated token and an entity tag, so the token comes from the second list. Depth
// infinity is sent but 0 is reported.
TEST_F(DAVLockTest, ARefreshReturnsTheTokenItWasGiven) {
  struct Case {
    const char* ifHeader;
    const char* token;
  } cases[] = {
      {"(<urn:uuid:1234-abcd>)", "urn:uuid:1234-abcd"},
      {"<http://h/file.txt> (<urn:uuid:1111>)", "urn:uuid:1111"},  // tagged, as neon sends it
      {"(Not <DAV:no-lock> [\"e\"]) (<opaquelocktoken:9>)", "opaquelocktoken:9"},
  };
  for (const auto& c : cases) {
    auto response = lock(
        "file.txt", headerFields({{"Depth", "infinity"}, {"Host", "h"}, {"If", c.ifHeader}}), "");
    ASSERT_NE(response, nullptr) << c.ifHeader;
    EXPECT_EQ(response->status(), 200) << c.ifHeader;
    std::optional<Discovery> d = readDiscovery(readWholeBody(*response));
    ASSERT_TRUE(d) << c.ifHeader;
    EXPECT_EQ(d->token, c.token);
    EXPECT_EQ(d->depth, "0");
    EXPECT_EQ(d->scope, "exclusive");
    EXPECT_EQ(response->httpHeaders().get("Lock-Token"), "<" + std::string(c.token) + ">");
  }
}

// A header that is present but empty is malformed too and gives 400, whereas leaving it out with
// an empty body gives 403.
TEST_F(DAVLockTest, AnIfHeaderThatDoesNotParseIsABadRequest) {
  for (const char* ifHeader : {"urn:uuid:1111", "(<tok<&>en>)", "(<urn:uuid:1111>", ""}) {
    auto response = lock("file.txt", headerFields({{"Host", "h"}, {"If", ifHeader}}), "");
    ASSERT_NE(response, nullptr) << ifHeader;
    EXPECT_EQ(response->status(), 400) << ifHeader;
    EXPECT_EQ(response->contentLength(), 0u);
    EXPECT_FALSE(response->httpHeaders().has("Lock-Token")) << ifHeader;
  }
}

// The name climbs out of the root, so even a valid lock request gets null instead of a status.
TEST_F(DAVLockTest, OutsideTheRootIsNotFound) {
  EXPECT_EQ(lock("../elsewhere.txt", headerFields({{"Depth", "0"}}), lockBody()), nullptr);
}

// Only the presence of Lock-Token counts: an empty value or a token that was never granted still
// gives 204, and a missing header gives 400. A resource that does not exist or lies outside the
// root gives null even with a token.
TEST_F(DAVLockTest, UnlockNeedsATokenAndAnExistingResource) {
  struct Case {
    const char* resource;
    std::optional<std::string> token;
    std::optional<int64_t> status;  // absent: not found
  } cases[] = {
      {"file.txt", "<urn:uuid:anything>", 204},
      {"file.txt", "", 204},
      {"folder", "<x>", 204},
      {"file.txt", std::nullopt, 400},
      {"missing.txt", "<x>", std::nullopt},
      {"../file.txt", "<x>", std::nullopt},
  };
  for (const auto& c : cases) {
    HeaderFields headers;
    if (c.token) headers.set("Lock-Token", *c.token);
    auto response = DAVResponse::create("UNLOCK", headers, std::nullopt, c.resource, root.path());
    // The null case must leave the loop here, since the checks below dereference the response.
    if (!c.status) {
      EXPECT_EQ(response, nullptr) << c.resource;
      continue;
    }
    ASSERT_NE(response, nullptr) << c.resource;
    EXPECT_EQ(response->status(), *c.status) << c.resource;
    EXPECT_EQ(response->contentLength(), 0u);
  }
}

}  // namespace
}  // namespace qv::test
