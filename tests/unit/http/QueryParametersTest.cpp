// Query parameters: decoded pairs, the last of a name counting.
#include <gtest/gtest.h>

#include "http/QueryParameters.h"

namespace qv {
namespace {

TEST(QueryParameters, ParsesAsSpecified) {
  struct Case {
    const char* query;
    QueryParams expected;
  };
  const Case cases[] = {
      {"a=1&b=&c&=5&a=2", {{"a", "2"}, {"b", ""}}},
      {"k=%41%42", {{"k", "AB"}}},
      // A value that does not decode is there, but absent; "+" stays "+".
      {"k=%zz&x+y=1+2", {{"k", std::nullopt}, {"x+y", "1+2"}}},
      {"%zz=1&%ff=2&ok=%ff", {{"ok", std::nullopt}}},  // names that do not decode
      {"", {}},
      {"&&", {}},
      {"a==b", {{"a", "=b"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseQueryParameters(c.query), c.expected) << c.query;
}

}  // namespace
}  // namespace qv
