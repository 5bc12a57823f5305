// Properties over the wire: PROPFIND answers what was asked, with the
// validators GET announces and the quota; PROPPATCH keeps dead properties,
// all or nothing, and they follow the item through MOVE, COPY and DELETE.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <map>
#include <memory>
#include <set>

#include "TestSupport.h"
#include "support/HttpDate.h"
#include "webdav/DAVConnection.h"

namespace qv::test {
namespace {

// Sends PROPFIND and PROPPATCH requests and checks the replies after parsing them with libxml2. A
// reply body becomes a map from href to property name to what was reported, which the tests
// compare with expected statuses or with what GET, stat and statvfs say. The fixture gives each
// test one folder tree, server and client, so rows within a test see the properties and files that
// earlier rows left. The parsed document belongs to an owning pointer; the helpers borrow its
// nodes and return copied strings.
struct DocumentFree {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};

// One property of a multistatus reply: the status of its propstat, its text
// and its element as the reply wrote it.
struct Reported {
  // The full status line as text, such as "HTTP/1.1 200 OK", not a number.
  std::string status;
  // Character content with the markup dropped; the text of child elements runs together.
  std::string text;
  // Needed where the markup itself matters, such as an xml:lang attribute or a child element,
  // which the plain text loses.
  std::string element;
};

// A multistatus reply, parsed strictly: href -> "{namespace}name" -> what was
// reported. `wellFormed` is false when the reply is not XML at all.
struct Multistatus {
  // Says just that the body parsed as XML. A document of another kind also sets it and then yields
  // no hrefs.
  bool wellFormed = false;
  // Keeps the reply's order and any repeated href, which the map below would merge.
  std::vector<std::string> hrefs;
  // Looking up an absent href or name with [] adds an empty entry, so a missing property shows up
  // as an empty status, not as a crash.
  std::map<std::string, std::map<std::string, Reported>> properties;
};

// Compares the namespace URI and not the prefix, so the server may choose its prefixes. The type
// is tested first because text nodes have no namespace to look at.
bool isDAV(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && node->ns &&
         xmlStrcmp(node->ns->href, BAD_CAST "DAV:") == 0 &&
         xmlStrcmp(node->name, BAD_CAST name) == 0;
}

// Searches direct children and returns the first match. A null parent gives null, so a lookup may
// be chained.
xmlNode* child(xmlNode* parent, const char* name) {
  for (xmlNode* node = parent ? parent->children : nullptr; node; node = node->next) {
    if (isDAV(node, name)) return node;
  }
  return nullptr;
}

std::string textOf(xmlNode* node) {
  // The string returned is a copy the caller has to free. A null node gives null, so a missing
  // element reads as empty text.
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

std::string keyOf(const xmlNode* node) {
  // An element without a namespace gets empty braces, as in "{}plain", which keeps it distinct
  // from the same name in any namespace.
  std::string ns = node->ns ? reinterpret_cast<const char*>(node->ns->href) : "";
  return "{" + ns + "}" + reinterpret_cast<const char*>(node->name);
}

Multistatus parseMultistatus(const std::string& body) {
  Multistatus reply;
  // Without the recover option libxml2 returns null for malformed input, and that makes the parse
  // strict. The other options forbid network access and silence messages, since some bodies here
  // may be broken.
  std::unique_ptr<xmlDoc, DocumentFree> document(
      xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!document) return reply;
  reply.wellFormed = true;
  xmlNode* root = xmlDocGetRootElement(document.get());
  for (xmlNode* response = root ? root->children : nullptr; response; response = response->next) {
    if (!isDAV(response, "response")) continue;
    std::string href = textOf(child(response, "href"));
    reply.hrefs.push_back(href);
    auto& properties = reply.properties[href];
    // One response can hold several propstat elements, one for each status; their properties end
    // up in the same map, each with its own status.
    for (xmlNode* propstat = response->children; propstat; propstat = propstat->next) {
      if (!isDAV(propstat, "propstat")) continue;
      std::string status = textOf(child(propstat, "status"));
      for (xmlNode* p = child(propstat, "prop")->children; p; p = p->next) {
        // Skips whitespace and other text between the property elements.
        if (p->type != XML_ELEMENT_NODE) continue;
        xmlBuffer* buffer = xmlBufferCreate();
        // Level 0 and format 0 write the element without added indentation. Namespace declarations
        // made on outer elements are not repeated in it.
        xmlNodeDump(buffer, document.get(), p, 0, 0);
        // The element is copied into a string here, before the buffer is freed below.
        properties[keyOf(p)] = {status, textOf(p),
                                reinterpret_cast<const char*>(xmlBufferContent(buffer))};
        xmlBufferFree(buffer);
      }
    }
  }
  return reply;
}

constexpr const char* k200 = "HTTP/1.1 200 OK";
constexpr const char* k404 = "HTTP/1.1 404 Not Found";

// Binds the prefix D alone; a caller that names a property of another namespace declares the
// prefix on that element.
std::string propfindBody(const std::string& inside) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\">" + inside +
         "</D:propfind>";
}

// Binds D, Z and O, so instructions can use all three without declaring them.
std::string propertyUpdate(const std::string& instructions) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propertyupdate xmlns:D=\"DAV:\" "
         "xmlns:Z=\"urn:schemas-microsoft-com:\" xmlns:O=\"urn:other:\">" +
         instructions + "</D:propertyupdate>";
}

class Properties : public ::testing::Test {
 protected:
  // The server is a member and already running at this point; the files appear under its root
  // afterwards.
  void SetUp() override {
    root.write("file.txt", "content");
    root.write("page.html", "<p>hi</p>");
    root.write("tree/a.txt", "A");
    root.write("tree/sub/b.txt", "B");
  }

  CurlResponse propfind(const std::string& path, const std::string& depth,
                        const std::optional<std::string>& body) {
    // An empty optional sends no body at all, which WebDAV defines as a request for all
    // properties.
    return curl.request("PROPFIND", server.url(path), {"Depth: " + depth}, body);
  }

  Multistatus listing(const std::string& path, const std::string& depth,
                      const std::optional<std::string>& body) {
    CurlResponse reply = propfind(path, depth, body);
    // A function that returns a value cannot use the fatal assertions of GoogleTest, so a failure
    // is recorded and the caller goes on with whatever was parsed.
    EXPECT_EQ(reply.status, 207) << reply.body;
    Multistatus parsed = parseMultistatus(reply.body);
    EXPECT_TRUE(parsed.wellFormed) << reply.body;
    return parsed;
  }

  CurlResponse proppatch(const std::string& path, const std::string& instructions) {
    return curl.request("PROPPATCH", server.url(path), {}, propertyUpdate(instructions));
  }

  // Must stay before the server: members are built in this order and destroyed in reverse, so the
  // folder exists when the server asks for its path and outlives it.
  TempDir root;
  TestServer server{connectionClassOf<DAVConnection>(), root.path()};
  CurlClient curl;
};

// The statuses each property of the listed item got, "{ns}name" -> status.
std::map<std::string, std::string> statusesOf(const Multistatus& reply, const std::string& href) {
  std::map<std::string, std::string> statuses;
  auto item = reply.properties.find(href);
  // An href that was not listed gives an empty map, which then differs from the expected one and
  // fails the comparison.
  if (item == reply.properties.end()) return statuses;
  for (const auto& [name, reported] : item->second) statuses[name] = reported.status;
  return statuses;
}

TEST_F(Properties, PropfindAnswersWhatWasAsked) {
  const std::map<std::string, std::string> fileLive = {
      {"{DAV:}resourcetype", k200},    {"{DAV:}creationdate", k200},
      {"{DAV:}getlastmodified", k200}, {"{DAV:}getcontentlength", k200},
      {"{DAV:}getcontenttype", k200},  {"{DAV:}getetag", k200},
      {"{DAV:}supportedlock", k200},   {"{DAV:}lockdiscovery", k200}};
  // Eight properties for a file less length and type leaves six for a folder.
  std::map<std::string, std::string> folderLive = fileLive;
  folderLive.erase("{DAV:}getcontentlength");
  folderLive.erase("{DAV:}getcontenttype");
  // The folder a request names has its quota among all its properties; its
  // members only when asked by name.
  std::map<std::string, std::string> folderTarget = folderLive;
  folderTarget["{DAV:}quota-available-bytes"] = k200;
  folderTarget["{DAV:}quota-used-bytes"] = k200;
  struct Case {
    const char* name;
    const char* path;
    const char* depth;
    std::optional<std::string> body;
    const char* href;
    // Compared as whole maps, so a property too many fails just like one missing.
    std::map<std::string, std::string> statuses;  // every property reported
  } cases[] = {
      {"no body: every live property", "/file.txt", "0", std::nullopt, "/file.txt", fileLive},
      {"allprop", "/file.txt", "0", propfindBody("<D:allprop/>"), "/file.txt", fileLive},
      {"allprop on a folder", "/tree", "0", propfindBody("<D:allprop/>"), "/tree/", folderTarget},
      {"allprop on a folder's members", "/tree", "1", propfindBody("<D:allprop/>"), "/tree/sub/",
       folderLive},
      {"allprop with include of the quota, for a member", "/tree/", "1",
       propfindBody("<D:allprop/><D:include><D:quota-used-bytes/></D:include>"), "/tree/sub/",
       [&] {
         auto statuses = folderLive;
         // Only the quota property named in the include is added; the other one was not asked for
         // and must not appear.
         statuses["{DAV:}quota-used-bytes"] = k200;
         return statuses;
       }()},
      {"no body on the root: the npm client's getQuota", "/", "0", std::nullopt, "/", folderTarget},
      {"named: found and missing",
       "/file.txt",
       "0",
       propfindBody("<D:prop><D:getetag/><D:displayname/><X:color xmlns:X=\"urn:x\"/>"
                    "<D:quota-available-bytes/></D:prop>"),
       "/file.txt",
       {{"{DAV:}getetag", k200},
        {"{DAV:}displayname", k404},
        {"{urn:x}color", k404},
        {"{DAV:}quota-available-bytes", k404}}},
      {"named: nothing found",
       "/file.txt",
       "0",
       propfindBody("<D:prop><X:color xmlns:X=\"urn:x\"/></D:prop>"),
       "/file.txt",
       {{"{urn:x}color", k404}}},
      {"named: a live name in another namespace is another property",
       "/file.txt",
       "0",
       propfindBody("<D:prop><X:getetag xmlns:X=\"urn:x\"/></D:prop>"),
       "/file.txt",
       {{"{urn:x}getetag", k404}}},
      {"named: a file has no quota, a folder no length",
       "/tree",
       "0",
       propfindBody("<D:prop><D:getcontentlength/><D:quota-available-bytes/>"
                    "<D:quota-used-bytes/></D:prop>"),
       "/tree/",
       {{"{DAV:}getcontentlength", k404},
        {"{DAV:}quota-available-bytes", k200},
        {"{DAV:}quota-used-bytes", k200}}},
      {"propname", "/file.txt", "0", propfindBody("<D:propname/>"), "/file.txt", fileLive},
      {"Joplin: Depth 1 for getlastmodified and resourcetype",
       "/tree",
       "1",
       propfindBody("<D:prop><D:getlastmodified/><D:resourcetype/></D:prop>"),
       "/tree/sub/",
       {{"{DAV:}getlastmodified", k200}, {"{DAV:}resourcetype", k200}}},
      {"Floccus: Depth 0 without a body carries getcontentlength", "/file.txt", "0", std::nullopt,
       "/file.txt", fileLive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The requests change nothing, so the rows can share one server and one tree.
    Multistatus reply = listing(c.path, c.depth, c.body);
    // Looks at one href alone. In the Depth 1 rows the other listed items are not compared.
    EXPECT_EQ(statusesOf(reply, c.href), c.statuses);
  }
}

TEST_F(Properties, PropnameNamesWithoutValuesAndFolderHrefsEndInASeparator) {
  Multistatus names = listing("/file.txt", "0", propfindBody("<D:propname/>"));
  for (const auto& [name, reported] : names.properties["/file.txt"]) {
    EXPECT_EQ(reported.text, "") << name;
  }
  // The folder is requested without a slash and must come back with one.
  Multistatus tree = listing("/tree", "1", std::nullopt);
  // Compared as sets, since the order of members is not fixed. At Depth 1 the folder tree/sub is
  // listed but the file inside it is not.
  EXPECT_EQ(std::set<std::string>(tree.hrefs.begin(), tree.hrefs.end()),
            (std::set<std::string>{"/tree/", "/tree/a.txt", "/tree/sub/"}));
  EXPECT_EQ(tree.properties["/tree/a.txt"]["{DAV:}getcontentlength"].text, "1");
  Multistatus top = listing("/", "0", std::nullopt);
  // Compared as a list, which also rules out a second entry and a doubled slash for the root.
  EXPECT_EQ(top.hrefs, std::vector<std::string>{"/"});
}

// Bodies come from both sides of the parser: some are not XML, some break the namespace rules, and
// the last is good XML with the wrong root element.
TEST_F(Properties, BodiesThatAreNotWellFormedAreRefused) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"unclosed element", "<foo>"},
      {"not XML", "this is not XML"},
      {"empty namespace bound to a prefix",
       "<propfind xmlns=\"DAV:\"><prop><bar:foo xmlns:bar=\"\"/></prop></propfind>"},
      {"undeclared prefix", "<D:propfind><D:allprop/></D:propfind>"},
      {"another document", "<D:lockinfo xmlns:D=\"DAV:\"/>"},
  };
  for (const Case& c : cases) {
    // Each body goes to both methods, since both must refuse it as a whole before they act on it.
    EXPECT_EQ(propfind("/file.txt", "0", c.body).status, 400) << c.name;
    EXPECT_EQ(curl.request("PROPPATCH", server.url("/file.txt"), {}, c.body).status, 400) << c.name;
  }
}

TEST_F(Properties, ValidatorsAndTypeAreTheOnesGetSends) {
  // Covers two file types and a file below the root, so neither a fixed type nor a path without
  // its folder would pass.
  for (const char* name : {"file.txt", "page.html", "tree/a.txt"}) {
    SCOPED_TRACE(name);
    CurlResponse get = curl.request("GET", server.url(std::string("/") + name));
    ASSERT_EQ(get.status, 200);
    // Once as the item itself, once as a member of its folder.
    std::string path = std::string("/") + name;
    // Keeps the last slash: "/tree/a.txt" gives "/tree/" and "/file.txt" gives "/".
    std::string folder = path.substr(0, path.rfind('/') + 1);
    for (const auto& [listed, depth] :
         {std::pair{path, std::string("0")}, std::pair{folder, std::string("1")}}) {
      Multistatus reply = listing(listed, depth, std::nullopt);
      // The key is the full path in both listings, whether the file was the target or a member.
      auto& properties = reply.properties[path];
      EXPECT_EQ(properties["{DAV:}getetag"].text, get.headers.get("ETag"));
      EXPECT_EQ(properties["{DAV:}getcontenttype"].text, get.headers.get("Content-Type"));
      EXPECT_EQ(properties["{DAV:}getlastmodified"].text, get.headers.get("Last-Modified"));
      EXPECT_EQ(properties["{DAV:}getcontentlength"].text, get.headers.get("Content-Length"));
    }
  }
  // A folder sends nothing to GET without an index page; its date has the
  // same form, and its tag changes when a member comes or goes.
  struct stat info {};
  ASSERT_EQ(stat(root.file("tree").c_str(), &info), 0);
  Multistatus before = listing("/tree", "0", std::nullopt);
  // Read from the disk with stat, as there is no GET reply to compare with.
  EXPECT_EQ(before.properties["/tree/"]["{DAV:}getlastmodified"].text,
            httpDateString(info.st_mtime));
  std::string tag = before.properties["/tree/"]["{DAV:}getetag"].text;
  // More than two characters, so that there is something between the quotes.
  EXPECT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << tag;
  // Written straight to the disk, so the server has to notice the change itself. Adding an entry
  // alters the folder and not any file already in it.
  root.write("tree/new.txt", "N");
  Multistatus after = listing("/tree", "0", std::nullopt);
  EXPECT_NE(after.properties["/tree/"]["{DAV:}getetag"].text, tag);
}

TEST_F(Properties, QuotaComesFromTheFileSystemOfTheFolder) {
  Multistatus reply =
      listing("/tree", "0",
              propfindBody("<D:prop><D:quota-available-bytes/><D:quota-used-bytes/></D:prop>"));
  struct statvfs space {};
  ASSERT_EQ(statvfs(root.file("tree").c_str(), &space), 0);
  // f_bavail leaves out the blocks reserved for the superuser, and counts are in units of
  // f_frsize: 1000 blocks of 4096 bytes are 4096000 bytes.
  uint64_t available = uint64_t(space.f_bavail) * space.f_frsize;
  // Subtracts f_bfree, which includes the reserved blocks. They are thus in neither figure, and
  // used plus available may be less than the size of the disk.
  uint64_t used = uint64_t(space.f_blocks - space.f_bfree) * space.f_frsize;
  // Other processes write to the same disk meanwhile: close, not equal. The
  // margin is far below what the blocks reserved for the superuser make.
  constexpr double kMargin = 64.0 * 1024 * 1024;
  auto& properties = reply.properties["/tree/"];
  // A missing property has empty text, on which stod throws, so the test fails in that case too.
  EXPECT_NEAR(std::stod(properties["{DAV:}quota-available-bytes"].text), double(available),
              kMargin);
  EXPECT_NEAR(std::stod(properties["{DAV:}quota-used-bytes"].text), double(used), kMargin);
}

// Each row sets one property, reads it back by name, among all properties and as a bare name, then
// removes it. The removal leaves the file without it for the next row.
TEST_F(Properties, DeadPropertiesAreKeptWithTheirXml) {
  struct Case {
    const char* name;
    std::string set;
    const char* key;
    std::string valueHas;  // in the element PROPFIND returns
  } cases[] = {
      {"plain text", "<O:color>red</O:color>", "{urn:other:}color", ">red<"},
      {"child elements and a namespace inside the value",
       "<O:address><O:street>Main</O:street><Q:zip xmlns:Q=\"urn:q\">123</Q:zip></O:address>",
       "{urn:other:}address", "123</"},
      {"xml:lang on the property", "<O:title xml:lang=\"de\">Titel</O:title>", "{urn:other:}title",
       "xml:lang=\"de\""},
      {"no namespace", "<plain xmlns=\"\">value</plain>", "{}plain", "value"},
      {"a namespace with bytes the attribute name escapes",
       "<L:x xmlns:L=\"http://example.com/a%20b/ns?q=1#f\">v</L:x>",
       "{http://example.com/a%20b/ns?q=1#f}x", ">v<"},
      {"non-ASCII text", "<O:name>caf\xC3\xA9 \xF0\x9F\x98\x80</O:name>", "{urn:other:}name",
       "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"Windows attributes, kept as given",
       "<Z:Win32FileAttributes>00000020</Z:Win32FileAttributes>",
       "{urn:schemas-microsoft-com:}Win32FileAttributes", "00000020"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlResponse set = proppatch("/file.txt", "<D:set><D:prop>" + c.set + "</D:prop></D:set>");
    ASSERT_EQ(set.status, 207);
    Multistatus patched = parseMultistatus(set.body);
    // The map must hold this one property and no other.
    EXPECT_EQ(statusesOf(patched, "/file.txt"), (std::map<std::string, std::string>{{c.key, k200}}))
        << set.body;

    // By name, with every property, and as a name.
    std::string key = c.key;
    // For "{urn:other:}color" the closing brace is at 11, so ten characters from 1 give
    // "urn:other:" and the rest after the brace is "color".
    std::string ns = key.substr(1, key.rfind('}') - 1);
    std::string local = key.substr(key.rfind('}') + 1);
    std::string named = "<D:prop><P:" + local + " xmlns:P=\"" + ns + "\"/></D:prop>";
    // XML does not allow a prefix to be bound to an empty namespace, so this name is written
    // without a prefix.
    if (ns.empty()) named = "<D:prop><" + local + " xmlns=\"\"/></D:prop>";
    // The first body asks for the property by name, the second is absent and so asks for all of
    // them.
    for (const std::optional<std::string>& body :
         {std::optional<std::string>(propfindBody(named)), std::optional<std::string>()}) {
      Multistatus reply = listing("/file.txt", "0", body);
      const Reported& found = reply.properties["/file.txt"][c.key];
      EXPECT_EQ(found.status, k200) << body.value_or("allprop");
      // Text outside ASCII may come back as character references.
      EXPECT_TRUE(found.element.find(c.valueHas) != std::string::npos ||
                  found.text.find(c.valueHas) != std::string::npos)
          << found.element;
    }
    Multistatus names = listing("/file.txt", "0", propfindBody("<D:propname/>"));
    EXPECT_EQ(names.properties["/file.txt"][c.key].status, k200);

    // Sends the same element as the setting did, value included; a removal goes by the name.
    CurlResponse removed =
        proppatch("/file.txt", "<D:remove><D:prop>" + c.set + "</D:prop></D:remove>");
    EXPECT_EQ(statusesOf(parseMultistatus(removed.body), "/file.txt"),
              (std::map<std::string, std::string>{{c.key, k200}}));
    Multistatus gone = listing("/file.txt", "0", propfindBody(named));
    EXPECT_EQ(gone.properties["/file.txt"][c.key].status, k404);
  }
}

TEST_F(Properties, XmlLangInForceAboveThePropertyIsKept) {
  // The language stands on the enclosing prop element and holds for the property by XML's
  // inheritance. That element is not kept, so the attribute has to move onto the property when it
  // is stored.
  proppatch("/file.txt",
            "<D:set><D:prop xml:lang=\"fr\"><O:title>Bonjour</O:title></D:prop></D:set>");
  Multistatus reply = listing("/file.txt", "0", std::nullopt);
  const std::string& element = reply.properties["/file.txt"]["{urn:other:}title"].element;
  EXPECT_NE(element.find("xml:lang=\"fr\""), std::string::npos) << element;
}

// Each row mixes instructions that would succeed with one that cannot. The one at fault reports
// its own status and the others 424, and nothing at all may have been applied.
TEST_F(Properties, ProppatchIsAllOrNothing) {
  // Linux limits the name of an extended attribute to 255 bytes, so 300 cannot fit even before the
  // namespace is added.
  std::string longName(300, 'n');
  struct Case {
    const char* name;
    std::string instructions;
    std::map<std::string, std::string> statuses;
  } cases[] = {
      {"a protected property among others",
       "<D:set><D:prop><O:color>red</O:color><D:getetag>\"x\"</D:getetag></D:prop></D:set>"
       "<D:remove><D:prop><O:kept/></D:prop></D:remove>",
       {{"{urn:other:}color", "HTTP/1.1 424 Failed Dependency"},
        {"{DAV:}getetag", "HTTP/1.1 403 Forbidden"},
        {"{urn:other:}kept", "HTTP/1.1 424 Failed Dependency"}}},
      {"a name too long to store",
       "<D:set><D:prop><O:color>red</O:color><O:" + longName + ">x</O:" + longName +
           "></D:prop></D:set>",
       {{"{urn:other:}color", "HTTP/1.1 424 Failed Dependency"},
        {"{urn:other:}" + longName, "HTTP/1.1 403 Forbidden"}}},
      {"a time that is no date",
       "<D:set><D:prop><O:color>red</O:color>"
       "<Z:Win32LastModifiedTime>yesterday</Z:Win32LastModifiedTime></D:prop></D:set>",
       {{"{urn:other:}color", "HTTP/1.1 424 Failed Dependency"},
        {"{urn:schemas-microsoft-com:}Win32LastModifiedTime", "HTTP/1.1 409 Conflict"}}},
      {"removing getlastmodified",
       "<D:remove><D:prop><D:getlastmodified/><O:kept/></D:prop></D:remove>",
       {{"{DAV:}getlastmodified", "HTTP/1.1 403 Forbidden"},
        {"{urn:other:}kept", "HTTP/1.1 424 Failed Dependency"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each row, so that there is a property whose loss would show. The assertion
    // makes sure it was there before the failing request.
    CurlResponse kept =
        proppatch("/file.txt", "<D:set><D:prop><O:kept>yes</O:kept></D:prop></D:set>");
    ASSERT_EQ(statusesOf(parseMultistatus(kept.body), "/file.txt")["{urn:other:}kept"], k200);
    struct stat before {};
    ASSERT_EQ(stat(root.file("file.txt").c_str(), &before), 0);
    CurlResponse reply = proppatch("/file.txt", c.instructions);
    EXPECT_EQ(reply.status, 207);
    // Compared in full, so every instruction of the request must be answered and with the right
    // reason.
    EXPECT_EQ(statusesOf(parseMultistatus(reply.body), "/file.txt"), c.statuses) << reply.body;
    // Nothing changed: the property kept is still there, none was added,
    // the time is as it was.
    Multistatus after = listing(
        "/file.txt", "0",
        propfindBody("<D:prop><O:kept xmlns:O=\"urn:other:\"/><O:color xmlns:O=\"urn:other:\"/>"
                     "</D:prop>"));
    // Three rows do not touch this one or try to remove it in vain; its value must be as it was
    // set above.
    EXPECT_EQ(after.properties["/file.txt"]["{urn:other:}kept"].text, "yes");
    EXPECT_EQ(after.properties["/file.txt"]["{urn:other:}color"].status, k404);
    struct stat now {};
    ASSERT_EQ(stat(root.file("file.txt").c_str(), &now), 0);
    // Compares whole seconds, which is the precision of st_mtime.
    EXPECT_EQ(now.st_mtime, before.st_mtime);
  }
}

TEST_F(Properties, WindowsTimesSetTheFileTimes) {
  constexpr time_t kMarch5th2014 = 1394010422;  // Wed, 05 Mar 2014 09:07:02 GMT
  CurlResponse reply = proppatch(
      "/file.txt",
      "<D:set><D:prop><Z:Win32CreationTime>Thu, 01 Jan 2015 00:00:00 GMT</Z:Win32CreationTime>"
      "<Z:Win32LastAccessTime>Wed, 05 Mar 2014 09:07:02 GMT</Z:Win32LastAccessTime>"
      "<Z:Win32LastModifiedTime>Wed, 05 Mar 2014 09:07:02 GMT</Z:Win32LastModifiedTime>"
      "</D:prop></D:set>");
  // The creation time is checked by its status alone, since stat offers no portable field for it.
  EXPECT_EQ(statusesOf(parseMultistatus(reply.body), "/file.txt"),
            (std::map<std::string, std::string>{
                {"{urn:schemas-microsoft-com:}Win32CreationTime", k200},
                {"{urn:schemas-microsoft-com:}Win32LastAccessTime", k200},
                {"{urn:schemas-microsoft-com:}Win32LastModifiedTime", k200}}))
      << reply.body;
  struct stat info {};
  // Taken before the file is read at the end, because reading may move the access time.
  ASSERT_EQ(stat(root.file("file.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, kMarch5th2014);
  EXPECT_EQ(info.st_atime, kMarch5th2014);
  Multistatus listed = listing("/file.txt", "0", std::nullopt);
  // The new time must also reach the live property, in the form HTTP uses for dates.
  EXPECT_EQ(listed.properties["/file.txt"]["{DAV:}getlastmodified"].text,
            "Wed, 05 Mar 2014 09:07:02 GMT");
  EXPECT_EQ(root.read("file.txt"), "content");
}

TEST_F(Properties, DeadPropertiesFollowMoveCopyAndDelete) {
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  // An assertion that fails in here ends the lambda and not the test around it.
  auto set = [&](const std::string& path, const std::string& value) {
    CurlResponse reply =
        proppatch(path, "<D:set><D:prop><O:tag>" + value + "</O:tag></D:prop></D:set>");
    ASSERT_EQ(reply.status, 207);
    ASSERT_EQ(reply.body.find("424"), std::string::npos) << reply.body;
  };
  // Gives the tag's text, "(none)" when the item exists without the tag, or "(no item)" when the
  // reply lists nothing, so a wrong result says which of these happened.
  auto tagOf = [&](const std::string& path) {
    CurlResponse reply =
        propfind(path, "0", propfindBody("<D:prop><O:tag xmlns:O=\"urn:other:\"/></D:prop>"));
    Multistatus parsed = parseMultistatus(reply.body);
    if (parsed.properties.empty()) return std::string("(no item)");
    // At Depth 0 a single item is listed, so its href need not be known; for a folder that would
    // be the path with a slash added.
    const Reported& tag = parsed.properties.begin()->second["{urn:other:}tag"];
    return tag.status == k200 ? tag.text : std::string("(none)");
  };
  set("/file.txt", "f");
  set("/tree", "t");
  set("/tree/sub/b.txt", "b");

  EXPECT_EQ(
      curl.request("MOVE", server.url("/file.txt"), {"Destination: " + base + "/moved.txt"}).status,
      201);
  EXPECT_EQ(tagOf("/moved.txt"), "f");

  EXPECT_EQ(
      curl.request("COPY", server.url("/moved.txt"), {"Destination: " + base + "/copy.txt"}).status,
      201);
  EXPECT_EQ(tagOf("/copy.txt"), "f");
  // The copy must not take the property away from its source.
  EXPECT_EQ(tagOf("/moved.txt"), "f");

  // A tree: the folder's own properties and its members'.
  EXPECT_EQ(curl.request("COPY", server.url("/tree"), {"Destination: " + base + "/tree2"}).status,
            201);
  EXPECT_EQ(tagOf("/tree2"), "t");
  EXPECT_EQ(tagOf("/tree2/sub/b.txt"), "b");
  // No tag was set on this member, so the folder's own tag must not spread to it.
  EXPECT_EQ(tagOf("/tree2/a.txt"), "(none)");
  // Depth 0: the folder alone, with its own properties.
  EXPECT_EQ(
      curl.request("COPY", server.url("/tree"), {"Destination: " + base + "/tree3", "Depth: 0"})
          .status,
      201);
  // The property belongs to the folder itself and comes along even though its members stay behind.
  EXPECT_EQ(tagOf("/tree3"), "t");
  // Over an existing item: the source's properties replace the old ones.
  set("/page.html", "old");
  EXPECT_EQ(
      curl.request("COPY", server.url("/copy.txt"), {"Destination: " + base + "/page.html"}).status,
      204);
  // The target had "old" before; 204 above says that an existing item was replaced, and the
  // source's value replaces its property.
  EXPECT_EQ(tagOf("/page.html"), "f");

  // New bytes for a file keep its properties: small bodies kept in memory
  // and large ones that waited in a file alike.
  for (size_t size : {size_t(10), size_t(4 * 1024 * 1024)}) {
    // Any success will do here; what counts is the property read afterwards.
    EXPECT_EQ(curl.request("PUT", server.url("/copy.txt"), {}, std::string(size, 'x')).status / 100,
              2);
    EXPECT_EQ(tagOf("/copy.txt"), "f") << size;
  }

  // Deleted with the item: a new item of the same name has none.
  EXPECT_EQ(curl.request("DELETE", server.url("/copy.txt")).status / 100, 2);
  // The status 201 shows that the name was free again, so the tag looked up next belongs to a new
  // file.
  EXPECT_EQ(curl.request("PUT", server.url("/copy.txt"), {}, "new").status, 201);
  EXPECT_EQ(tagOf("/copy.txt"), "(none)");
}

}  // namespace
}  // namespace qv::test
