#include <gtest/gtest.h>

#include "webdav/DAVIfHeader.h"

namespace qv::test {
namespace {

// Each header value: whether it parses, the first state token a refresh would
// take, and the lists in a compact form ("tag|Not <token> [etag]" per list).
struct IfCase {
  const char* value;
  bool parses;
  const char* firstToken;  // null when none
  std::vector<std::string> lists;
};

std::string describe(const IfList& list) {
  std::string text = list.resourceTag.value_or("") + "|";
  for (size_t i = 0; i < list.conditions.size(); ++i) {
    const IfCondition& c = list.conditions[i];
    if (i > 0) text += " ";
    if (c.negated) text += "Not ";
    text += c.entityTag ? "[" + c.value + "]" : "<" + c.value + ">";
  }
  return text;
}

TEST(DAVIfHeader, ParsesByTheGrammar) {
  const IfCase cases[] = {
      // Untagged lists, as davfs2 and litmus send them.
      {"(<urn:uuid:1111>)", true, "urn:uuid:1111", {"|<urn:uuid:1111>"}},
      {"  ( <opaquelocktoken:a-b> )  ", true, "opaquelocktoken:a-b", {"|<opaquelocktoken:a-b>"}},
      // Tagged, as neon refreshes.
      {"<http://host/f> (<urn:uuid:1111>)",
       true,
       "urn:uuid:1111",
       {"http://host/f|<urn:uuid:1111>"}},
      // One tag applies to every list up to the next tag.
      {"<http://h/a> (<urn:x:1>) (<urn:x:2>) <http://h/b> ([\"e\"])",
       true,
       "urn:x:1",
       {"http://h/a|<urn:x:1>", "http://h/a|<urn:x:2>", "http://h/b|[\"e\"]"}},
      // Not, entity tags (weak ones too), several conditions in one list.
      {"(Not <DAV:no-lock> [\"abc\"]) (<urn:uuid:2> [W/\"x\"])",
       true,
       "urn:uuid:2",
       {"|Not <DAV:no-lock> [\"abc\"]", "|<urn:uuid:2> [W/\"x\"]"}},
      {"(not<urn:a:b>)(NOT [\"\"])", true, nullptr, {"|Not <urn:a:b>", "|Not [\"\"]"}},
      {"([\"only-a-tag\"])", true, nullptr, {"|[\"only-a-tag\"]"}},
      // Refused.
      {"", false, nullptr, {}},
      {"   ", false, nullptr, {}},
      {"urn:uuid:1111", false, nullptr, {}},
      {"<urn:uuid:1111>", false, nullptr, {}},   // a tag without a list
      {"()", false, nullptr, {}},                // a list needs a condition
      {"(<urn:uuid:1111>", false, nullptr, {}},  // unclosed list
      {"(<urn:uuid:1111)", false, nullptr, {}},  // unclosed token
      {"(<>)", false, nullptr, {}},              // empty token
      {"(<no-scheme>)", false, nullptr, {}},     // not an absolute URI
      {"(<urn:a b>)", false, nullptr, {}},       // white space in a token
      {"([abc])", false, nullptr, {}},           // entity tag without quotes
      {"([\"abc])", false, nullptr, {}},         // unclosed entity tag
      {"([\"a\"b\"])", false, nullptr, {}},      // quote inside the tag
      {"(Not)", false, nullptr, {}},
      {"(<urn:a:1>) <http://h/> (<urn:a:2>)", false, nullptr, {}},  // untagged then tagged
      {"<http://h/> (<urn:a:1>) (<urn:a:2>) x", false, nullptr, {}},
  };
  for (const IfCase& c : cases) {
    std::optional<IfHeader> header = parseIfHeader(c.value);
    ASSERT_EQ(header.has_value(), c.parses) << c.value;
    if (!header) continue;
    std::vector<std::string> lists;
    for (const IfList& list : header->lists) lists.push_back(describe(list));
    EXPECT_EQ(lists, c.lists) << c.value;
    std::optional<std::string> token = header->firstStateToken();
    EXPECT_EQ(token, c.firstToken ? std::optional<std::string>(c.firstToken) : std::nullopt)
        << c.value;
  }
}

}  // namespace
}  // namespace qv::test
