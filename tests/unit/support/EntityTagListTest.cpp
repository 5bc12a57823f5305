// If-Match and If-None-Match lists, and how their tags compare.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/EntityTagList.h"

namespace qv {
namespace {

TEST(EntityTagList, ParsesLists) {
  EntityTagList any = parseEntityTagList(" * ");
  EXPECT_TRUE(any.any);
  // A comma inside quotes does not split, spaces around an element are dropped, and the empty
  // element between two commas is skipped. The opaque part keeps its quotes, while the W/ prefix
  // turns into the weak flag.
  EntityTagList list = parseEntityTagList("\"a\", W/\"b,c\" ,\"d\",,bare");
  EXPECT_FALSE(list.any);
  ASSERT_EQ(list.tags.size(), 4u);
  EXPECT_EQ(list.tags[0].opaque, "\"a\"");
  EXPECT_FALSE(list.tags[0].weak);
  EXPECT_EQ(list.tags[1].opaque, "\"b,c\"");
  EXPECT_TRUE(list.tags[1].weak);
  EXPECT_EQ(list.tags[2].opaque, "\"d\"");
  EXPECT_EQ(list.tags[3].opaque, "bare");
}

// A strong match needs equal opaque parts and neither tag weak, so w1 does not even match itself.
// A weak match compares the opaque parts alone.
TEST(EntityTagList, ComparesStrongAndWeak) {
  // The table of RFC 9110 8.8.3.2.
  EntityTagItem w1{true, "\"1\""}, w2{true, "\"2\""}, s1{false, "\"1\""};
  EXPECT_FALSE(strongMatch(w1, w1));
  EXPECT_TRUE(weakMatch(w1, w1));
  EXPECT_FALSE(strongMatch(w1, w2));
  EXPECT_FALSE(weakMatch(w1, w2));
  EXPECT_FALSE(strongMatch(w1, s1));
  EXPECT_TRUE(weakMatch(w1, s1));
  EXPECT_TRUE(strongMatch(s1, s1));
  EXPECT_TRUE(weakMatch(s1, s1));
}

TEST(EntityTagList, ElementsAsTheyStand) {
  struct Case {
    const char* field;
    bool any;
    std::vector<std::pair<bool, std::string>> tags;  // weak, opaque
  };
  // A star means any only when it stands alone; in a list it is an ordinary tag. The weak prefix
  // is case-sensitive, and an unclosed quote runs to the end of the field.
  const Case cases[] = {
      {"", false, {}},
      {" ,, ", false, {}},
      {"*", true, {}},
      {"*, \"a\"", false, {{false, "*"}, {false, "\"a\""}}},
      {"W/\"x\"", false, {{true, "\"x\""}}},
      {"W/", false, {{false, "W/"}}},  // too short to be a weak tag
      {"w/\"x\"", false, {{false, "w/\"x\""}}},
      {"\"a, b\", \"c", false, {{false, "\"a, b\""}, {false, "\"c"}}},
      {"\"open, \"x\"", false, {{false, "\"open, \"x\""}}},  // the quote opened first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EntityTagList list = parseEntityTagList(c.field);
    EXPECT_EQ(list.any, c.any);
    // Stops the test on a wrong count, before the loop indexes past the end of the parsed list.
    ASSERT_EQ(list.tags.size(), c.tags.size());
    for (size_t i = 0; i < c.tags.size(); ++i) {
      EXPECT_EQ(list.tags[i].weak, c.tags[i].first);
      EXPECT_EQ(list.tags[i].opaque, c.tags[i].second);
    }
  }
}

}  // namespace
}  // namespace qv
