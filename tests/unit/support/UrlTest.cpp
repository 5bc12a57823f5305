#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/Url.h"

namespace qv {
namespace {

using namespace std::string_literals;

TEST(UrlTest, ParsesRequestTargetForms) {
  struct Case {
    const char* text;
    const char* path;
    // An absent query differs from an empty one: "/dir/" has none, while "/dir/?" has "".
    std::optional<std::string> query;
    bool absolute;
    // The defaults let rows without a scheme or authority leave both out.
    const char* scheme = "";
    const char* authority = "";
  };
  // The first "?" starts the query and later ones belong to it, but a "?" after "#" is part of the
  // fragment, so "/p#frag?notquery" has no query. In these rows absolute is true where both a
  // scheme and an authority are present: "mailto:a@b" lacks the authority and "//host/path" the
  // scheme.
  const Case cases[] = {
      {"/", "/", std::nullopt, false},
      {"/file.txt?x=1", "/file.txt", "x=1", false},
      {"/a%20b.txt", "/a%20b.txt", std::nullopt, false},
      {"/dir/?", "/dir/", "", false},
      {"/p?q=1?2#frag", "/p", "q=1?2", false},
      {"/p#frag?notquery", "/p", std::nullopt, false},
      {"*", "*", std::nullopt, false},
      {"http://host:8080/docs/a.txt?v=2#top", "/docs/a.txt", "v=2", true, "http", "host:8080"},
      {"https://user@host", "", std::nullopt, true, "https", "user@host"},
      {"http://host?x", "", "x", true, "http", "host"},
      {"HTTP://[::1]:80/", "/", std::nullopt, true, "HTTP", "[::1]:80"},
      {"mailto:a@b", "a@b", std::nullopt, false, "mailto", ""},
      {"//host/path", "/path", std::nullopt, false, "", "host"},
      {"docs/a.txt", "docs/a.txt", std::nullopt, false},
      {"../up", "../up", std::nullopt, false},
      {"", "", std::nullopt, false},
      {"/~user/!$&'()*+,;=:@", "/~user/!$&'()*+,;=:@", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = Url::parse(c.text);
    ASSERT_TRUE(url.has_value());
    // The text keeps the whole input, including a fragment that appears in none of the parts
    // checked below.
    EXPECT_EQ(url->text, c.text);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->authority, c.authority);
    EXPECT_EQ(url->absolute, c.absolute);
  }
}

TEST(UrlTest, RefusesTextOutsideTheUriCharacterSet) {
  // A "%" needs two hex digits after it wherever it stands, in the query and the fragment as well.
  // The s suffix on the last entry keeps the NUL and the "b" behind it.
  const std::string cases[] = {
      "/a b", "/a\tb",     "/a\x01", "/\x7f", "/caf\xc3\xa9", "/<x>", "/\"q\"",
      "/{x}", "/a|b",      "/a\\b",  "/a^b",  "/a`b",         "/%",   "/%4",
      "/%zz", "/%4g/rest", "/a?%",   "/a#%2", "/a\0b"s,
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Url::parse(text).has_value());
  }
}

TEST(UrlTest, PercentDecode) {
  struct Case {
    const char* text;
    bool requireUtf8;
    std::optional<std::string> expected;
  };
  // "+" stays as it is, since turning it into a space is a convention of form data, not of paths.
  // "%2e%2e/x" decodes to "../x", so a search for dots in the escaped text would not find them.
  // "%ff" is a well-formed escape and fails just when UTF-8 is required.
  const Case cases[] = {
      {"a%20b", true, "a b"},      {"%41%42", true, "AB"},     {"%c3%A9", true, "\xc3\xa9"},
      {"a+b", true, "a+b"},        {"%2e%2e/x", true, "../x"}, {"", true, ""},
      {"%zz", true, std::nullopt}, {"%4", true, std::nullopt}, {"abc%", true, std::nullopt},
      {"%ff", true, std::nullopt}, {"%ff", false, "\xff"},     {"%00", true, "\0"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percentDecode(c.text, c.requireUtf8), c.expected);
  }
}

TEST(UrlTest, PercentEncodePathKeepsUnreservedAndSlash) {
  EXPECT_EQ(percentEncodePath("/docs/a b.txt"), "/docs/a%20b.txt");
  EXPECT_EQ(percentEncodePath("AZaz09-._~/"), "AZaz09-._~/");
  // Escaping works byte by byte, so the two bytes of one accented letter become two escapes. "%"
  // is itself escaped, which is why the text "%zz" survives the round trip below instead of being
  // refused by the decoder.
  EXPECT_EQ(percentEncodePath("caf\xc3\xa9?#%"), "caf%C3%A9%3F%23%25");
  EXPECT_EQ(percentDecode(percentEncodePath("/x y/%zz/\xe2\x82\xac")), "/x y/%zz/\xe2\x82\xac");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(UrlTest, RequestTargetsWithRawCharactersAreReadAsEscaped) {
  struct Case {
    const char* text;
    const char* path;  // still escaped
    std::optional<std::string> decoded;
  };
  // Existing escapes must not be escaped twice: "%41" stays and decodes to "A", while the "%" of
  // "%zz" starts no escape and becomes "%25". The row with 0xFF still parses, and the refusal
  // comes later from percentDecode.
  const Case cases[] = {
      {"/plain%20name", "/plain%20name", "/plain name"},
      {"/a{b}", "/a%7Bb%7D", "/a{b}"},
      {"/p|q^r`s", "/p%7Cq%5Er%60s", "/p|q^r`s"},
      {"/caf\xC3\xA9", "/caf%C3%A9", "/caf\xC3\xA9"},
      {"/100%", "/100%25", "/100%"},
      {"/50%zz", "/50%25zz", "/50%zz"},
      {"/ok%41", "/ok%41", "/okA"},
      {"/q{x}?k={v}", "/q%7Bx%7D", "/q{x}"},
      {"/bad\xFF", "/bad%FF", std::nullopt},  // not UTF-8: names no file
  };
  for (const auto& c : cases) {
    std::optional<Url> url = Url::parseRequestTarget(c.text);
    ASSERT_TRUE(url) << c.text;
    // The text keeps the target as it was received; the escaping shows in the path.
    EXPECT_EQ(url->text, c.text);
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(percentDecode(url->path), c.decoded) << c.text;
  }
  // The strict parser still refuses what the request parser repairs. Escaping text that is already
  // escaped changes nothing, so a second pass does no harm.
  EXPECT_FALSE(Url::parse("/a{b}"));
  EXPECT_EQ(escapeNonUriCharacters("/a%7Bb%7D"), "/a%7Bb%7D");
  EXPECT_EQ(escapeNonUriCharacters("/a{b}"), "/a%7Bb%7D");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(UrlTest, RequestTargetForms) {
  using Form = RequestTargetForm;
  struct Case {
    std::string target;
    std::optional<Form> form;  // absent: no request target at all
  };
  // This check is stricter than parseRequestTarget: "/a{b}" and "/100%" have no form here,
  // although that function reads them. It also refuses a fragment, which Url::parse accepts. The
  // authority form needs a host and a numeric port and allows no user part, whereas the absolute
  // form does allow one.
  const Case cases[] = {
      // What clients send: escapes (UTF-8 among them), "~", the sub-delimiters,
      // ":" and "@", queries with "/" and "?", brackets browsers leave as they are.
      {"/", Form::Origin},
      {"/docs/a%20b.txt", Form::Origin},
      {"/caf%C3%A9/%E2%82%AC.txt", Form::Origin},
      {"/~user/x", Form::Origin},
      {"/!$&'()*+,;=:@", Form::Origin},
      {"/a-b_c.d", Form::Origin},
      {"/%25%23%3F", Form::Origin},
      {"/x?y=1&z=/a?b", Form::Origin},
      {"/x?", Form::Origin},
      {"/photo[1].jpg", Form::Origin},
      {"//two/slashes", Form::Origin},
      {"http://example.org/a%20b?q", Form::Absolute},
      {"https://user@[::1]:8443/", Form::Absolute},
      {"HTTP://h", Form::Absolute},
      {"http://h?q", Form::Absolute},
      {"example.org:443", Form::Authority},
      {"[::1]:8080", Form::Authority},
      {"*", Form::Asterisk},
      // A fragment, raw spaces and controls, bytes outside the URI set, bad escapes.
      {"/fragtest/#frag", std::nullopt},
      {"/a#", std::nullopt},
      {"/x?y#z", std::nullopt},
      {"http://h/a#b", std::nullopt},
      {"/a b", std::nullopt},
      {"/a\tb", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
      {"/a\x01", std::nullopt},
      {"/a\x1f", std::nullopt},
      {"/a\x7f", std::nullopt},
      {"/caf\xC3\xA9", std::nullopt},
      {"/a\"b", std::nullopt},
      {"/a<b>", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/a^b", std::nullopt},
      {"/a`b", std::nullopt},
      {"/a{b}", std::nullopt},
      {"/a|b", std::nullopt},
      {"/x?a b", std::nullopt},
      {"/x?{", std::nullopt},
      {"/100%", std::nullopt},
      {"/50%zz", std::nullopt},
      {"/a%2", std::nullopt},
      {"/a%g0", std::nullopt},
      {"/x?%", std::nullopt},
      // Shapes that are none of the forms.
      {"", std::nullopt},
      {"docs/a", std::nullopt},
      {"**", std::nullopt},
      {"http://", std::nullopt},
      {"http:///path", std::nullopt},
      {"http://:80/", std::nullopt},
      {"http://h h/", std::nullopt},
      {"http:/path", std::nullopt},
      {"mailto:someone", std::nullopt},
      {"user@host:443", std::nullopt},
      {"host:44x", std::nullopt},
      {":443", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.target));
    EXPECT_EQ(requestTargetForm(c.target), c.form);
  }
}

TEST(UrlTest, ARequestTargetThatStartsWithTwoSlashesIsAPath) {
  // Read as a reference, "//fragtest/docs" would name "/docs" on a host
  // "fragtest"; as a request target it is a path below the root.
  std::optional<Url> url = Url::parseRequestTarget("//fragtest/docs?x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path, "//fragtest/docs");
  EXPECT_EQ(url->authority, "");
  EXPECT_EQ(url->query, "x");
  // With a scheme in front, the part after the two slashes is still read as the authority.
  std::optional<Url> absolute = Url::parseRequestTarget("http://host/docs");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->authority, "host");
  EXPECT_EQ(absolute->path, "/docs");
}

}  // namespace
}  // namespace qv
