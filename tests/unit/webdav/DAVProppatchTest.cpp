#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "DAVTestUtil.h"
#include "TestSupport.h"
#include "webdav/DAVResponse.h"

namespace qv::test {
namespace {

constexpr time_t kSetTime = 1394010422;  // Wed, 05 Mar 2014 09:07:02 GMT

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. If stat fails, the
// zeroed struct makes the result 0.
time_t modificationTime(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0);
  return info.st_mtime;
}

// Binds the prefixes D, Z and O, so the instructions can use them without declaring them.
std::string update(const std::string& instructions) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:propertyupdate xmlns:D=\"DAV:\" "
         "xmlns:Z=\"urn:schemas-microsoft-com:\" xmlns:O=\"urn:other:\">" +
         instructions + "</D:propertyupdate>";
}

// The status each property got, by its local name, from a strict parse.
std::map<std::string, std::string> statusesByProperty(const std::string& body) {
  // Stays empty when the body does not parse, so the comparison with the expected statuses fails.
  std::map<std::string, std::string> statuses;
  XMLDoc document = parseStrict(body);
  if (!document) return statuses;
  for (xmlNode* propstat : elements(xmlDocGetRootElement(document.get()), "propstat")) {
    std::string status = textOf(elements(propstat, "status").at(0));
    for (xmlNode* prop : elements(propstat, "prop")) {
      for (xmlNode* p = prop->children; p; p = p->next) {
        // The key leaves out the namespace: Win32LastModifiedTime appears under the same name
        // whether it came with Z or O.
        statuses[reinterpret_cast<const char*>(p->name)] = status;
      }
    }
  }
  return statuses;
}

TEST(DAVProppatch, TimesAreSetAndOtherPropertiesKept) {
  struct Case {
    const char* name;
    std::string instructions;
    std::map<std::string, std::string> statuses;
    bool timeSet;
  } cases[] = {
      {"Windows after a copy",
       "<D:set><D:prop><Z:Win32CreationTime>Thu, 01 Jan 2015 00:00:00 GMT</Z:Win32CreationTime>"
       "<Z:Win32LastModifiedTime>Wed, 05 Mar 2014 09:07:02 GMT</Z:Win32LastModifiedTime>"
       "<Z:Win32FileAttributes>00000020</Z:Win32FileAttributes></D:prop></D:set>",
       {{"Win32CreationTime", "HTTP/1.1 200 OK"},
        {"Win32LastModifiedTime", "HTTP/1.1 200 OK"},
        {"Win32FileAttributes", "HTTP/1.1 200 OK"}},
       true},
      {"getlastmodified",
       "<D:set><D:prop><D:getlastmodified>Wed, 05 Mar 2014 09:07:02 GMT</D:getlastmodified>"
       "</D:prop></D:set>",
       {{"getlastmodified", "HTTP/1.1 200 OK"}},
       true},
      {"the name in another namespace is a property like any other",
       "<D:set><D:prop><O:Win32LastModifiedTime>Wed, 05 Mar 2014 09:07:02 GMT"
       "</O:Win32LastModifiedTime></D:prop></D:set>",
       {{"Win32LastModifiedTime", "HTTP/1.1 200 OK"}},
       false},
      {"removal of the modification time fails, and with it the rest",
       "<D:remove><D:prop><D:getlastmodified/><O:color/></D:prop></D:remove>",
       {{"getlastmodified", "HTTP/1.1 403 Forbidden"}, {"color", "HTTP/1.1 424 Failed Dependency"}},
       false},
      {"a value that is no date fails, and with it the rest",
       "<D:set><D:prop><Z:Win32LastModifiedTime>yesterday</Z:Win32LastModifiedTime>"
       "<O:color>red</O:color></D:prop></D:set>",
       {{"Win32LastModifiedTime", "HTTP/1.1 409 Conflict"},
        {"color", "HTTP/1.1 424 Failed Dependency"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    root.write("file.txt", "content");
    time_t before = modificationTime(root.file("file.txt"));
    auto response = DAVResponse::create("PROPPATCH", HeaderFields(), bodyOf(update(c.instructions)),
                                        "file.txt", root.path());
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status(), 207);
    std::string body = readWholeBody(*response);
    EXPECT_EQ(statusesByProperty(body), c.statuses) << body;
    EXPECT_EQ(modificationTime(root.file("file.txt")), c.timeSet ? kSetTime : before);
    EXPECT_EQ(root.read("file.txt"), "content");
  }
}

TEST(DAVProppatch, HrefAndRefusals) {
  TempDir root;
  root.write("a b.txt", "x");
  std::string set = update(
      "<D:set><D:prop><D:getlastmodified>Wed, 05 Mar 2014 09:07:02 GMT</D:getlastmodified>"
      "</D:prop></D:set>");
  auto response =
      DAVResponse::create("PROPPATCH", HeaderFields(), bodyOf(set), "a b.txt", root.path());
  ASSERT_NE(response, nullptr);
  EXPECT_NE(readWholeBody(*response).find("<D:href>/a%20b.txt</D:href>"), std::string::npos);

  // The body is the one accepted above, so the null can only come from the path.
  EXPECT_EQ(DAVResponse::create("PROPPATCH", HeaderFields(), bodyOf(set), "missing", root.path()),
            nullptr);
  EXPECT_EQ(DAVResponse::create("PROPPATCH", HeaderFields(), bodyOf(set), "../x", root.path()),
            nullptr);
  // No body, text that is not XML, and well-formed XML whose root is propfind instead of
  // propertyupdate.
  for (std::optional<std::string> body :
       {std::optional<std::string>(), std::optional<std::string>("not xml"),
        std::optional<std::string>("<D:propfind xmlns:D=\"DAV:\"/>")}) {
    auto refused = DAVResponse::create("PROPPATCH", HeaderFields(),
                                       body ? bodyOf(*body) : std::nullopt, "a b.txt", root.path());
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->status(), 400) << body.value_or("(none)");
  }
}

}  // namespace
}  // namespace qv::test
