#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "DAVTestUtil.h"
#include "webdav/DAVDates.h"
#include "webdav/DAVXml.h"

namespace qv::test {
namespace {

// Sets the process time zone for one test and restores it afterwards.
class TimeZoneGuard {
 public:
  explicit TimeZoneGuard(const char* zone) {
    // The value is copied before setenv runs, because the pointer from getenv may not outlive a
    // change of the variable. saved_ stays empty when TZ was not set at all.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library read TZ again; changing the variable alone need not affect later
    // conversions.
    tzset();
  }
  ~TimeZoneGuard() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // An unset TZ means the system default, which an empty value does not, so a variable that
      // was absent is removed again.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// In POSIX notation XYZ-13 lies 13 hours ahead of UTC, so local time for 946684799 would already
// be 1 January 2000, while Los Angeles would put second 0 in 1969. A slip into local time
// therefore changes even the year.
TEST(DAVDates, AreGMTWithEnglishNamesWhateverTheTimeZone) {
  struct Case {
    time_t seconds;
    const char* creation;
    const char* modified;
  } cases[] = {
      {1394010422, "2014-03-05T09:07:02+00:00", "Wed, 5 Mar 2014 09:07:02 GMT"},
      {946684799, "1999-12-31T23:59:59+00:00", "Fri, 31 Dec 1999 23:59:59 GMT"},
      {0, "1970-01-01T00:00:00+00:00", "Thu, 1 Jan 1970 00:00:00 GMT"},
  };
  for (const char* zone : {"UTC", "Asia/Kolkata", "America/Los_Angeles", "XYZ-13"}) {
    // Lives for one pass of the loop, so the old zone is back before the next one is set.
    TimeZoneGuard guard(zone);
    for (const auto& c : cases) {
      EXPECT_EQ(creationDateString(c.seconds), c.creation) << zone;
      EXPECT_EQ(lastModifiedDateString(c.seconds), c.modified) << zone;
    }
  }
}

TEST(DAVXml, EscapesReservedCharactersAndReplacesWhatXMLCannotHold) {
  struct Case {
    // A std::string with an explicit length keeps the NUL inside "nul\0x"; a plain C string would
    // end there.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "plain text"},
      {"<&>\"'", "&lt;&amp;&gt;&quot;&apos;"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"tab\tline\r\n", "tab\tline\r\n"},
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
      {"bell\x07", "bell\xEF\xBF\xBD"},
      {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
      {"cut\xC3", "cut\xEF\xBF\xBD"},
      {"surrogate\xED\xA0\x80", "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // The replacement is U+FFFD, written EF BF BD in UTF-8, one for each offending byte: the three
  // bytes of the encoded surrogate ED A0 80 yield three of them.
  for (const auto& c : cases) {
    EXPECT_EQ(XMLEscaped(c.in), c.out) << c.in;
    std::string wrapped = "<a>" + XMLEscaped(c.in) + "</a>";
    EXPECT_NE(parseStrict(wrapped), nullptr) << "not well-formed: " << c.in;
  }
}

TEST(DAVXml, ParsesLenientlyAndFindsElementsByLocalName) {
  XMLDocumentPtr document =
      parseXMLBody(bodyOf("<x:propfind xmlns:x=\"DAV:\"><x:prop><x:getcontentlength/></x:prop>"));
  ASSERT_NE(document, nullptr);  // recovered although the end tag is missing
  // The lookup takes the first node of a sibling list, not the parent, hence the children pointers
  // here and below.
  xmlNode* propfind = XMLChildWithName(document->children, "propfind");
  ASSERT_NE(propfind, nullptr);
  EXPECT_NE(XMLChildWithName(propfind->children, "prop"), nullptr);
  EXPECT_EQ(XMLChildWithName(propfind->children, "lockinfo"), nullptr);

  EXPECT_EQ(parseXMLBody(std::nullopt), nullptr);
  EXPECT_EQ(parseXMLBody(bodyOf("")), nullptr);
  // Text that is no XML at all yields, at most, a document without elements.
  XMLDocumentPtr text = parseXMLBody(bodyOf("not xml at all"));
  EXPECT_TRUE(text == nullptr || xmlDocGetRootElement(text.get()) == nullptr);
}

TEST(DAVXml, NeitherExpandsEntitiesNorLoadsExternalOnes) {
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"lol\">";
  std::string previous = "a";
  // Each level refers ten times to the one before, so a9 would expand to 10^9 copies of "lol",
  // about three billion bytes.
  for (int level = 1; level <= 9; ++level) {
    std::string name = "a" + std::to_string(level);
    laughs += "<!ENTITY " + name + " \"";
    for (int i = 0; i < 10; ++i) laughs += "&" + previous + ";";
    laughs += "\">";
    previous = name;
  }
  laughs += "]><D:lockinfo xmlns:D=\"DAV:\"><D:owner><D:href>&" + previous +
            ";</D:href></D:owner></D:lockinfo>";

  for (const std::string& body :
       {laughs, std::string("<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY x SYSTEM "
                            "\"file:///etc/hostname\">]><D:lockinfo xmlns:D=\"DAV:\"><D:owner>"
                            "<D:href>&x;</D:href></D:owner></D:lockinfo>")}) {
    XMLDocumentPtr document = parseXMLBody(bodyOf(body));
    ASSERT_NE(document, nullptr);
    // The DOCTYPE is also a child of the document, so the search has to step over it to reach
    // lockinfo.
    xmlNode* lockinfo = XMLChildWithName(document->children, "lockinfo");
    ASSERT_NE(lockinfo, nullptr);
    xmlNode* owner = XMLChildWithName(lockinfo->children, "owner");
    ASSERT_NE(owner, nullptr);
    xmlNode* href = XMLChildWithName(owner->children, "href");
    ASSERT_NE(href, nullptr);
    // Whatever the parser kept for the reference, no text was substituted.
    EXPECT_EQ(XMLTextOfNode(href->children), std::nullopt);
  }
}

}  // namespace
}  // namespace qv::test
