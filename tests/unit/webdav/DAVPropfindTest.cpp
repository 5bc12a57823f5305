/*
 * Sends PROPFIND, OPTIONS and unknown-method requests to DAVResponse::create against a temporary
 * folder and checks the status, header fields and body that come back. Most PROPFIND tests go
 * through propfind(), which drains the body, parses it strictly and flattens the XML into a
 * Listing keyed by href. A null response, a body that does not parse and a parsed one are distinct
 * outcomes, and the later members of a Listing stay empty when an earlier step fails. The fixture
 * builds the same small tree afresh for every PROPFIND test, so files added by one are not seen by
 * another.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "DAVTestUtil.h"
#include "TestSupport.h"
#include "webdav/DAVResponse.h"

namespace qv::test {
namespace {

constexpr time_t kMarch5th2014 = 1394010422;  // Wed, 5 Mar 2014 09:07:02 GMT

// Filled from top to bottom. For "docs/a b.txt" at depth 0, hrefs holds "/docs/a%20b.txt" and
// properties["/docs/a%20b.txt"]["getcontentlength"] is "5".
struct Listing {
  std::shared_ptr<DAVResponse> response;
  std::string body;
  // Owns the nodes, so a test may go on walking the tree after propfind() has returned; the
  // strings below are copies and do not depend on it.
  XMLDoc document;
  // href -> the property elements of its response, by local name and text
  std::map<std::string, std::map<std::string, std::string>> properties;
  std::vector<std::string> hrefs;  // in document order
};

// The resource is relative to the root, with "" naming the root itself. An absent depth sets no
// Depth field, and an absent body is passed on as no body, which differs from an empty one.
Listing propfind(const TempDir& root, const std::string& resource, std::optional<std::string> depth,
                 std::optional<std::string> body = std::nullopt) {
  HeaderFields headers;
  if (depth) headers.set("Depth", *depth);
  Listing listing;
  listing.response = DAVResponse::create("PROPFIND", headers, body ? bodyOf(*body) : std::nullopt,
                                         resource, root.path());
  if (!listing.response) return listing;
  listing.body = readWholeBody(*listing.response);
  listing.document = parseStrict(listing.body);
  if (!listing.document) return listing;
  // A refusal's error document has no response elements, so hrefs and properties stay empty for
  // it.
  for (xmlNode* response : elements(xmlDocGetRootElement(listing.document.get()), "response")) {
    // at(0) throws when a response has no href, which fails the test instead of recording an empty
    // name.
    std::string href = textOf(elements(response, "href").at(0));
    listing.hrefs.push_back(href);
    // The entry is created before any propstat is read, so an item without a single 200 property
    // still counts as listed.
    auto& properties = listing.properties[href];
    // The properties the item has: those of the 200 propstat.
    for (xmlNode* propstat : elements(response, "propstat")) {
      if (textOf(elements(propstat, "status").at(0)) != "HTTP/1.1 200 OK") continue;
      xmlNode* prop = elements(propstat, "prop").at(0);
      // Takes all child nodes, not just elements: whitespace between properties would show up as
      // an entry named "text".
      for (xmlNode* p = prop->children; p; p = p->next) {
        std::string value = textOf(p);
        // The collection element holds no text, so a folder's value would be "" just like a
        // file's. The word put in its place tells the two apart.
        if (isElement(p, "resourcetype") && !elements(p, "collection").empty()) {
          value = "collection";
        }
        properties[reinterpret_cast<const char*>(p->name)] = value;
      }
    }
  }
  return listing;
}

// Sets access and modification time alike, on a link itself and not its target. A failed ASSERT
// leaves only this helper; the calling test carries on.
void setModificationTime(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class DAVPropfindTest : public ::testing::Test {
 protected:
  // The names cover a space, a leading dot and the reserved characters "&", "?" and "+". The
  // contents are 5, 0, 3 and 10 bytes long, which the length checks rely on.
  void SetUp() override {
    root.mkdir("docs");
    root.write("docs/a b.txt", "12345");
    root.mkdir("docs/sub");
    root.write("docs/.hidden", "");
    root.write("docs/x&y?z+w.txt", "abc");
    root.write("top.txt", "0123456789");
  }
  TempDir root;
};

TEST_F(DAVPropfindTest, DepthZeroOnTheRootListsOnlyTheRoot) {
  Listing listing = propfind(root, "", "0");
  ASSERT_NE(listing.response, nullptr);
  EXPECT_EQ(listing.response->status(), 207);
  EXPECT_EQ(listing.response->httpHeaders().get("Content-Type"),
            "application/xml; charset=\"utf-8\"");
  ASSERT_NE(listing.document, nullptr) << listing.body;
  EXPECT_EQ(listing.hrefs, std::vector<std::string>{"/"});
  EXPECT_EQ(listing.properties["/"]["resourcetype"], "collection");
  // Uses count() because operator[] would insert an empty value and make an absent property look
  // like an empty one.
  EXPECT_EQ(listing.properties["/"].count("getcontentlength"), 0u);
  // The announced length must equal the bytes handed out, which readWholeBody collected in pieces
  // of 7.
  EXPECT_EQ(listing.response->contentLength(), listing.body.size());
}

// Compares raw text, since a parser would accept other prefixes, quotes and line breaks. Only the
// two ends are fixed; the property values between them depend on the file.
TEST_F(DAVPropfindTest, DocumentFramingIsExact) {
  Listing listing = propfind(root, "top.txt", "0");
  ASSERT_NE(listing.response, nullptr);
  EXPECT_TRUE(listing.body.starts_with(
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:multistatus xmlns:D=\"DAV:\">\n<D:response>"
      "<D:href>/top.txt</D:href><D:propstat><D:prop>"))
      << listing.body;
  EXPECT_TRUE(listing.body.ends_with(
      "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n"
      "</D:multistatus>"))
      << listing.body;
}

TEST_F(DAVPropfindTest, DepthOneListsImmediateChildrenWithEscapedHrefs) {
  Listing listing = propfind(root, "docs", "1");
  ASSERT_NE(listing.document, nullptr) << listing.body;
  ASSERT_FALSE(listing.hrefs.empty());
  // Folder hrefs end in a separator.
  EXPECT_EQ(listing.hrefs.front(), "/docs/");
  // The folder itself comes first and is skipped; the check for an empty list above keeps begin()
  // + 1 in range. A set is used because the order of children in a directory is not fixed.
  std::set<std::string> children(listing.hrefs.begin() + 1, listing.hrefs.end());
  EXPECT_EQ(children, (std::set<std::string>{"/docs/a%20b.txt", "/docs/sub/", "/docs/.hidden",
                                             "/docs/x%26y%3Fz%2Bw.txt"}));
  EXPECT_EQ(listing.properties["/docs/sub/"]["resourcetype"], "collection");
  EXPECT_EQ(listing.properties["/docs/sub/"].count("getcontentlength"), 0u);
  EXPECT_EQ(listing.properties["/docs/a%20b.txt"]["resourcetype"], "");
  EXPECT_EQ(listing.properties["/docs/a%20b.txt"]["getcontentlength"], "5");
  // An empty file has a length of "0", whereas a folder has no such property at all.
  EXPECT_EQ(listing.properties["/docs/.hidden"]["getcontentlength"], "0");
}

// Depth 1 stops at the immediate children, so "/docs/" appears but nothing inside it. A file has
// no children and is listed alone.
TEST_F(DAVPropfindTest, DepthOneOnTheRootAndOnAFile) {
  Listing rootListing = propfind(root, "", "1");
  ASSERT_NE(rootListing.document, nullptr);
  EXPECT_EQ(rootListing.hrefs.front(), "/");
  std::set<std::string> children(rootListing.hrefs.begin() + 1, rootListing.hrefs.end());
  EXPECT_EQ(children, (std::set<std::string>{"/docs/", "/top.txt"}));

  Listing fileListing = propfind(root, "top.txt", "1");
  ASSERT_NE(fileListing.document, nullptr);
  EXPECT_EQ(fileListing.hrefs, std::vector<std::string>{"/top.txt"});
  EXPECT_EQ(fileListing.properties["/top.txt"]["getcontentlength"], "10");
}

// The two UTF-8 bytes C3 A9 of the accented letter are escaped one by one, giving "%C3%A9".
TEST_F(DAVPropfindTest, NonASCIINamesArePercentEncodedFromUTF8) {
  root.write("docs/caf\xC3\xA9.txt", "");
  Listing listing = propfind(root, "docs", "1");
  EXPECT_EQ(listing.properties.count("/docs/caf%C3%A9.txt"), 1u) << listing.body;
}

TEST_F(DAVPropfindTest, UnsupportedDepthOrMissingResourceIsNotFound) {
  // The value is compared with case: "Infinity" is turned down here, while "infinity" is
  // understood as a depth.
  for (std::optional<std::string> depth :
       {std::optional<std::string>("2"), std::optional<std::string>(""),
        std::optional<std::string>("Infinity")}) {
    EXPECT_EQ(
        DAVResponse::create("PROPFIND", depth ? headerFields({{"Depth", *depth}}) : HeaderFields(),
                            std::nullopt, "docs", root.path()),
        nullptr)
        << depth.value_or("(absent)");
  }
  // Without a Depth an existing folder gets a 403, but a missing resource still yields null.
  EXPECT_EQ(propfind(root, "missing", std::nullopt).response, nullptr);
  EXPECT_EQ(propfind(root, "missing", "0").response, nullptr);
  // For a root named "abc" this asks for "../abc2", a path that begins with the root's own text
  // yet lies outside it.
  EXPECT_EQ(
      propfind(root, "../" + std::filesystem::path(root.path()).filename().string() + "2", "0")
          .response,
      nullptr);
  // The first ".." leads back to the root and the second one above it.
  EXPECT_EQ(propfind(root, "docs/../..", "0").response, nullptr);
}

TEST_F(DAVPropfindTest, InfiniteDepthListsAFileAndRefusesAFolder) {
  // No Depth means infinity. A file is listed as for depth 0.
  for (std::optional<std::string> depth :
       {std::optional<std::string>(), std::optional<std::string>("infinity")}) {
    std::string name = depth.value_or("(absent)");
    Listing file = propfind(root, "docs/a b.txt", depth);
    ASSERT_NE(file.response, nullptr) << name;
    EXPECT_EQ(file.response->status(), 207) << name;
    EXPECT_EQ(file.hrefs, std::vector<std::string>{"/docs/a%20b.txt"}) << name;
    EXPECT_EQ(file.properties["/docs/a%20b.txt"]["getcontentlength"], "5") << name;

    // A folder (the root too) is refused with the precondition clients
    // recognise, so they list it with depth 1 instead.
    for (const char* folder : {"docs", ""}) {
      Listing refused = propfind(root, folder, depth);
      ASSERT_NE(refused.response, nullptr) << name << folder;
      EXPECT_EQ(refused.response->status(), 403) << name << folder;
      EXPECT_EQ(refused.response->httpHeaders().get("Content-Type"),
                "application/xml; charset=\"utf-8\"");
      ASSERT_TRUE(refused.document) << refused.body;
      // The root element is tested by itself because elements() searches only below the node it is
      // given.
      xmlNode* error = xmlDocGetRootElement(refused.document.get());
      EXPECT_TRUE(isElement(error, "error")) << refused.body;
      EXPECT_EQ(elements(error, "propfind-finite-depth").size(), 1u) << refused.body;
    }
  }
}

// Sets are compared for equality, so a surplus property fails a case as much as a lacking one.
// Names without a namespace select properties, but the same names in "urn:x" do not.
TEST_F(DAVPropfindTest, RequestedPropertiesSelectWhatIsListed) {
  const std::set<std::string> all = {"resourcetype",   "getlastmodified", "getcontentlength",
                                     "getcontenttype", "getetag",         "supportedlock",
                                     "lockdiscovery"};
  struct Case {
    const char* name;
    std::optional<std::string> body;
    std::set<std::string> expected;  // creationdate is checked apart: not every file system has it
  } cases[] = {
      {"absent body", std::nullopt, all},
      {"empty body", "", all},
      {"allprop", "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>",
       all},
      {"only unknown property",
       "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:displayname/></D:prop></D:propfind>",
       {}},
      {"content length only",
       "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getcontentlength/></D:prop></D:propfind>",
       {"getcontentlength"}},
      {"no namespace declared, two properties",
       "<propfind><prop><resourcetype/><getlastmodified/><foo/></prop></propfind>",
       {"resourcetype", "getlastmodified"}},
      {"the live names in another namespace",
       "<propfind xmlns=\"urn:x\"><prop><resourcetype/><getlastmodified/></prop></propfind>",
       {}},
  };
  for (const auto& c : cases) {
    Listing listing = propfind(root, "top.txt", "0", c.body);
    ASSERT_NE(listing.document, nullptr) << c.name;
    std::set<std::string> listed;
    for (const auto& [name, value] : listing.properties["/top.txt"]) {
      if (name != "creationdate") listed.insert(name);
    }
    EXPECT_EQ(listed, c.expected) << c.name;
  }
  // A body that is not XML is refused.
  Listing malformed = propfind(root, "top.txt", "0", "<<<");
  // Unlike a missing resource, a malformed body still gives a response, with its own status.
  ASSERT_NE(malformed.response, nullptr);
  EXPECT_EQ(malformed.response->status(), 400);
}

TEST_F(DAVPropfindTest, DatesAreInGMTWhateverTheProcessTimeZone) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the string getenv returned. The pointer is kept only to
  // tell an unset TZ from an empty one when restoring.
  std::string savedZone = saved ? saved : "";
  setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: a different calendar day
  tzset();
  setModificationTime(root.file("top.txt"), kMarch5th2014);
  // Asked while the other zone is in force. The zone is restored before the checks, with no ASSERT
  // in this test body in between that could return early and leave it changed for later tests.
  Listing listing = propfind(root, "top.txt", "0");
  if (saved) {
    setenv("TZ", savedZone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  // At UTC+14 the local clock reads 23:07:02 for this time, so formatting in local time would show
  // in the hour.
  auto& properties = listing.properties["/top.txt"];
  // The form of HTTP's dates (RFC 4918 15.7), as GET's "Last-Modified".
  EXPECT_EQ(properties["getlastmodified"], "Wed, 05 Mar 2014 09:07:02 GMT");
  if (properties.count("creationdate")) {
    // yyyy-MM-ddTHH:mm:ss+00:00
    const std::string& date = properties["creationdate"];
    // The size is tested first so that the indexes after it are in range: 19 characters of date
    // and time plus 6 of offset make 25. Only the form is checked, as utimensat does not set a
    // creation time.
    EXPECT_TRUE(date.size() == 25 && date[4] == '-' && date[7] == '-' && date[10] == 'T' &&
                date[13] == ':' && date[16] == ':' && date.ends_with("+00:00"))
        << date;
  }
}

// Link targets resolve from the folder holding the link, so "sub" is the real folder docs/sub.
// Following the link would report a collection, and following the dangling one would find nothing
// to describe.
TEST_F(DAVPropfindTest, SymbolicLinksAreDescribedAsLinks) {
  ASSERT_EQ(symlink("sub", root.file("docs/link-to-sub").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", root.file("docs/dangling").c_str()), 0);
  Listing listing = propfind(root, "docs", "1");
  ASSERT_NE(listing.document, nullptr);
  EXPECT_EQ(listing.properties["/docs/link-to-sub"]["resourcetype"], "");
  EXPECT_EQ(listing.properties.count("/docs/dangling"), 1u);
}

TEST_F(DAVPropfindTest, BodyIsHandedOutInViewsUpToTheEnd) {
  auto response = DAVResponse::create("PROPFIND", headerFields({{"Depth", "1"}}), std::nullopt,
                                      "docs", root.path());
  ASSERT_NE(response, nullptr);
  uint64_t length = response->contentLength();
  // Also keeps the unsigned subtraction below from wrapping around.
  ASSERT_GT(length, 10u);
  response->setOffset(length - 3);
  // Asks for 100 bytes with 3 left: the view is cut to what remains, and reading it moves the
  // offset to the end.
  std::optional<Data> tail = response->readDataOfLength(100);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->string(), "us>");  // the end of </D:multistatus>
  EXPECT_TRUE(response->isDone());
  EXPECT_EQ(response->offset(), length);
}

// Class 2 in the DAV field stands for locking. The product name must open the User-Agent in
// exactly this case: "WebDAVFS/" alone is enough, while "webdavfs/3.0" or a leading "Mozilla" gets
// "1".
TEST(DAVOptions, OffersLockingOnlyToTheSystemFileSystemClients) {
  TempDir root;
  struct Case {
    std::optional<std::string> userAgent;
    const char* dav;
  } cases[] = {
      {"WebDAVFS/3.0 (03008000) Darwin/21.0.0", "1, 2"},
      {"WebDAVFS/", "1, 2"},
      {"Microsoft-WebDAV-MiniRedir/10.0.19045", "1, 2"},
      {"webdavfs/3.0", "1"},
      {"cadaver/0.24 neon/0.32.5", "1"},
      {"Mozilla WebDAVFS/3.0", "1"},
      {"Mozilla Microsoft-WebDAV-MiniRedir/10.0", "1"},
      {std::nullopt, "1"},
  };
  for (const auto& c : cases) {
    HeaderFields headers;
    if (c.userAgent) headers.set("User-Agent", *c.userAgent);
    auto response = DAVResponse::create("OPTIONS", headers, std::nullopt, "", root.path());
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status(), 200);
    // Partial updates are offered to every client.
    EXPECT_EQ(response->httpHeaders().get("DAV"),
              std::string(c.dav) + ", sabredav-partialupdate, <http://apache.org/dav/propset/fs/1>")
        << c.userAgent.value_or("(none)");
    EXPECT_EQ(response->httpHeaders().get("Allow"),
              "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, "
              "UNLOCK, PATCH");
    EXPECT_EQ(response->httpHeaders().get("MS-Author-Via"), "DAV");
    EXPECT_EQ(response->contentLength(), 0u);
    EXPECT_TRUE(response->isDone());
    // With an empty body the response is done from the start, and a read gives no data instead of
    // an empty piece.
    EXPECT_EQ(response->readDataOfLength(10), std::nullopt);
  }
}

// The result is a real response without header fields, not the null that stands for a resource
// that cannot be found.
TEST(DAVResponseMethods, AnUnknownMethodYieldsAnEmpty200) {
  TempDir root;
  auto response = DAVResponse::create("SEARCH", HeaderFields(), std::nullopt, "", root.path());
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status(), 200);
  EXPECT_TRUE(response->httpHeaders().empty());
  EXPECT_TRUE(response->isDone());
}

}  // namespace
}  // namespace qv::test
