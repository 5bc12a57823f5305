// The path a Destination field names, and when it names nothing of ours.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "webdav/Destination.h"

namespace qv {
namespace {

TEST(Destination, OnlyOurSchemeAndHost) {
  struct Case {
    const char* destination;
    const char* host;
    bool secure;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"http://h:8080/a/b.txt", "h:8080", false, "/a/b.txt"},
      {"HTTP://H:8080/a%20b/%C3%A9", "h:8080", false, "/a b/\xC3\xA9"},
      {"https://h/x", "h", true, "/x"},
      {"http://h/x?q=1#f", "h", false, "/x"},  // the query and fragment name no path
      {"http://h/%ff", "h", false, "/\xff"},   // bytes, not necessarily UTF-8
      {"http://h", "h", false, ""},
      {"http://h/../../etc", "h", false, "/../../etc"},  // standardised below the root later
      {"https://h/x", "h", false, std::nullopt},         // not the scheme of this server
      {"http://h/x", "h", true, std::nullopt},
      {"ftp://h/x", "h", false, std::nullopt},
      {"http://other/x", "h", false, std::nullopt},
      {"http://h.evil/x", "h", false, std::nullopt},
      {"http://user@h/x", "h", false, std::nullopt},
      {"/x", "h", false, std::nullopt},  // not absolute
      {"//h/x", "h", false, std::nullopt},
      {"http://h/x", "", false, std::nullopt},
      {"http://h/a%00b", "h", false, std::nullopt},
      {"http://h/a b", "h", false, std::nullopt},  // not a URI
      {"http://h/a%zz", "h", false, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(destinationUrlPath(c.destination, c.host, c.secure), c.path) << c.destination;
}

}  // namespace
}  // namespace qv
