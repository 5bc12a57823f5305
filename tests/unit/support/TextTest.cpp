#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/Text.h"

namespace qv {
namespace {

using namespace std::string_view_literals;

TEST(TextTest, TrimBlanksRemovesOnlySpacesAndTabsAtTheEnds) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t \t", ""},
      {"chunked", "chunked"},
      {" \tbytes=0-1\t ", "bytes=0-1"},
      {"a \t b", "a \t b"},  // blanks inside stay
      // Not HTTP's optional whitespace: CR, LF, vertical tab, form feed, NUL
      // and a no-break space stay where they are.
      {"\r\nvalue\r\n", "\r\nvalue\r\n"},
      {"\vvalue\f", "\vvalue\f"},
      {"\0value\0"sv, "\0value\0"sv},
      {"\xC2\xA0value", "\xC2\xA0value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(trimBlanks(c.text), c.trimmed);
  }
}

TEST(TextTest, CaseFoldsAsciiLettersOnly) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Type", "cONTENT-tYPE", true},
      {"Infinite", "INFINITE", true},
      {"infinite", "Infinit", false},
      {"Infinite", "\xC4\xB1nfinite", false},  // dotless i is no "I"
      // Bytes that differ by the case bit without being letters.
      {"[", "{", false},
      {"@", "`", false},
      {"^", "~", false},
      {"\xC4", "\xE4", false},  // Latin-1 capital and small A with diaeresis
      {"a\0b"sv, "A\0B"sv, true},
      {"a\0b"sv, "a\0c"sv, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.a)) + " / " +
                 testing::PrintToString(std::string(c.b)));
    EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal);
    EXPECT_EQ(equalsIgnoringCase(c.b, c.a), c.equal);
  }
  EXPECT_EQ(asciiLowercased("ETag: \"ABC\xC4\xE4\" Z@[`{"), "etag: \"abc\xC4\xE4\" z@[`{");
}

TEST(TextTest, PrefixesAndWordsMatchIgnoringCase) {
  EXPECT_TRUE(startsWithIgnoringCase("Digest username=\"u\"", "digest "));
  EXPECT_TRUE(startsWithIgnoringCase("bytes", ""));
  EXPECT_FALSE(startsWithIgnoringCase("Basi", "Basic "));
  EXPECT_FALSE(startsWithIgnoringCase(" Basic x", "Basic "));
  EXPECT_TRUE(containsIgnoringCase("keep-alive, UPGRADE", "upgrade"));
  EXPECT_TRUE(containsIgnoringCase("Upgrade", "Upgrade"));
  EXPECT_TRUE(containsIgnoringCase("x", ""));
  EXPECT_FALSE(containsIgnoringCase("Upgrad", "Upgrade"));
  EXPECT_FALSE(containsIgnoringCase("keep-alive", "upgrade"));
}

TEST(TextTest, AsciiClassesHoldNoOtherBytes) {
  for (int byte = 0; byte < 256; ++byte) {
    char c = static_cast<char>(byte);
    bool digit = byte >= '0' && byte <= '9';
    bool letter = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
    SCOPED_TRACE(byte);
    EXPECT_EQ(isAsciiDigit(c), digit);
    EXPECT_EQ(isAsciiAlpha(c), letter);
    EXPECT_EQ(isAsciiAlphanumeric(c), digit || letter);
    EXPECT_EQ(asciiLower(c), byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : c);
  }
}

TEST(TextTest, HexDigitsAndTokens) {
  for (int byte = 0; byte < 256; ++byte) {
    char c = static_cast<char>(byte);
    int expected = byte >= '0' && byte <= '9'   ? byte - '0'
                   : byte >= 'a' && byte <= 'f' ? byte - 'a' + 10
                   : byte >= 'A' && byte <= 'F' ? byte - 'A' + 10
                                                : -1;
    SCOPED_TRACE(byte);
    EXPECT_EQ(hexDigitValue(c), expected);
  }
  struct Case {
    std::string_view text;
    bool token;
  };
  const Case cases[] = {
      {"GET", true},   {"Content-Type", true},  {"!#$%&'*+-.^_`|~09azAZ", true},
      {"", false},     {"Content Type", false}, {"Name:", false},
      {"a\"b", false}, {"(x)", false},          {"a,b", false},
      {"a/b", false},  {"[]", false},           {"{}", false},
      {"a\tb", false}, {"a\0b"sv, false},       {"caf\xC3\xA9", false},  // not ASCII
      {"\x7F", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(isToken(c.text), c.token);
  }
}

TEST(TextTest, Utf8IsValidatedAsUnicodeDefinesIt) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"a\0b"sv, true},
      {"\xC2\x80", true},          // U+0080, the smallest two-byte value
      {"\xC3\xA9", true},          // é
      {"\xDF\xBF", true},          // U+07FF
      {"\xE0\xA0\x80", true},      // U+0800, the smallest three-byte value
      {"\xE2\x82\xAC", true},      // €
      {"\xED\x9F\xBF", true},      // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},      // U+E000, just above them
      {"\xEF\xBF\xBF", true},      // U+FFFF
      {"\xF0\x90\x80\x80", true},  // U+10000, the smallest four-byte value
      {"\xF0\x9F\x98\x80", true},  // 😀
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\x80", false},             // stray continuation byte
      {"\xBF", false},
      {"\xC3", false},  // cut short
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\xC3(", false},  // continuation missing
      {"\xE2(\xAC", false},
      // Overlong forms: "/" in two, three and four bytes, and the largest
      // overlong of each length.
      {"\xC0\xAF", false},
      {"\xE0\x80\xAF", false},
      {"\xF0\x80\x80\xAF", false},
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},
      {"\xF0\x8F\xBF\xBF", false},
      // UTF-16 surrogates, alone or as a pair.
      {"\xED\xA0\x80", false},
      {"\xED\xBF\xBF", false},
      {"\xED\xA0\xBD\xED\xB8\x80", false},
      // Beyond U+10FFFF, and the five- and six-byte forms.
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"\xF7\xBF\xBF\xBF", false},
      {"\xF8\x88\x80\x80\x80", false},
      {"\xFC\x84\x80\x80\x80\x80", false},
      {"\xFE", false},
      {"\xFF", false},
      {"name\xC3\xA9\xFF", false},  // one bad byte after good ones
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(isValidUtf8(c.text), c.valid);
  }
}

TEST(TextTest, Utf8SequenceLengthFindsEachSequenceOrAStrayByte) {
  struct Case {
    std::string_view text;
    size_t at;
    size_t length;
  };
  const Case cases[] = {
      {"a", 0, 1},
      {"\0"sv, 0, 1},
      {"x\xC3\xA9", 1, 2},
      {"\xE2\x82\xAC!", 0, 3},
      {"\xF0\x9F\x98\x80", 0, 4},
      {"\xE2\x82\xAC", 1, 0},      // inside a sequence
      {"\xF0\x9F\x98", 0, 0},      // cut short by the end of the text
      {"\xC0\xAF", 0, 0},          // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\xC3\xA9\xFF\xC3\xA9", 2, 0},
      {"\xC3\xA9\xFF\xC3\xA9", 3, 2},
      {"ab", 2, 0},  // past the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " at " + std::to_string(c.at));
    EXPECT_EQ(utf8SequenceLength(c.text, c.at), c.length);
  }
}

}  // namespace
}  // namespace qv
