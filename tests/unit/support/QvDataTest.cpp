/*
 * Checks the hex, MD5, SHA-1 and Base64 helpers of QvData against fixed vectors and against one
 * another. Raw digests pass through hexStringValue before they are compared, so a fault there also
 * shows up in the digest tests. The Base64 tests pin the encoder's padding, then the decoder's
 * handling of irregular input, and finally feed one into the other. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "support/QvData.h"

namespace qv {
namespace {

using namespace std::string_literals;

// The s suffix keeps the leading zero byte; a plain literal would end there and read as empty. The
// bytes 0x00 and 0x0f show that a byte below 0x10 still gives two digits.
TEST(QvDataTest, HexStringValue) {
  EXPECT_EQ(QvData::hexStringValue("\x00\xab\x10"s), "00ab10");
  EXPECT_EQ(QvData::hexStringValue(""), "");
  EXPECT_EQ(QvData::hexStringValue("\xff\x0f"), "ff0f");
}

TEST(QvDataTest, DigestsMatchPublishedVectors) {
  struct Case {
    std::string_view input;
    const char* md5;
    const char* sha1;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6",
       "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    std::string md5 = QvData::md5Digest(c.input);
    std::string sha1 = QvData::sha1Digest(c.input);
    EXPECT_EQ(md5.size(), 16u);
    EXPECT_EQ(sha1.size(), 20u);
    EXPECT_EQ(QvData::hexStringValue(md5), c.md5);
    EXPECT_EQ(QvData::md5Hex(c.input), c.md5);
    EXPECT_EQ(QvData::hexStringValue(sha1), c.sha1);
  }
}

// The worked example of RFC 2617 3.5, hashed from its parts.
TEST(QvDataTest, Md5HexJoinedHashesThePartsWithColons) {
  // The returned array holds exactly 32 digits with no room for a terminating NUL, so the length
  // has to be passed along.
  auto text = [](const std::array<char, 32>& hex) { return std::string(hex.data(), hex.size()); };
  auto ha1 = QvData::md5HexJoined({"Mufasa", "testrealm@host.com", "Circle Of Life"});
  auto ha2 = QvData::md5HexJoined({"GET", "/dir/index.html"});
  EXPECT_EQ(text(ha1), "939e7578ed9e3c518a452acee763bce9");
  EXPECT_EQ(text(ha2), "39aff3a2bab6126f332b942af96d3366");
  auto response = QvData::md5HexJoined(
      {text(ha1), "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", text(ha2)});
  EXPECT_EQ(text(response), "6629fae49393a05397450978507c4ef1");
  // Colons go between the parts: two empty parts still hash ":", while an empty list hashes the
  // empty string.
  EXPECT_EQ(text(QvData::md5HexJoined({"", ""})), QvData::md5Hex(":"));
  EXPECT_EQ(text(QvData::md5HexJoined({})), QvData::md5Hex(""));
}

TEST(QvDataTest, Base64EncodePadsTheLastGroup) {
  struct Case {
    std::string input;
    const char* expected;
  };
  const Case cases[] = {
      {"", ""},
      {"M", "TQ=="},
      {"Ma", "TWE="},
      {"Man", "TWFu"},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd\x00"s, "//79AA=="},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(QvData::base64Encoded(c.input), c.expected);
  }
}

TEST(QvDataTest, Base64EncodeInsertsNoLineBreaks) {
  // 3000 bytes are 1000 groups of three, which give 4000 symbols without padding. Wrapped lines
  // would make the text longer.
  std::string input(3000, 'x');
  std::string text = QvData::base64Encoded(input);
  EXPECT_EQ(text.size(), 4000u);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(QvData::base64Decoded(text), input);
}

TEST(QvDataTest, Base64Decode) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // No row is an error. Unknown characters are skipped, the first "=" ends the input, and an
  // unfinished group is dropped unless "=" follows it: "Zm9vYm" gives "foo", although "Ym==" would
  // add "b".
  const Case cases[] = {
      {"empty", "", ""},
      {"full groups", "Zm9vYmFy", "foobar"},
      {"two padding", "TQ==", "M"},
      {"one padding", "TWE=", "Ma"},
      {"blanks and line breaks skipped", " Zm9v\r\nYm\tFy \n", "foobar"},
      {"other alphabets skipped",
       "Zm-9v_Ym\xc3\xa9"
       "Fy",
       "foobar"},
      {"missing padding drops two symbols", "Zm9vYm", "foo"},
      {"missing padding drops three symbols", "Zm9vYmE", "foo"},
      {"a single symbol drops", "Zm9vY", "foo"},
      {"leading end mark", "=Zm9v", ""},
      {"symbols after the end mark ignored", "TQ==Zm9v", "M"},
      {"end mark after a full group", "Zm9v=Zm9v", "foo"},
      {"binary", "//79AA==", "\xff\xfe\xfd\x00"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QvData::base64Decoded(c.text), c.expected);
  }
}

TEST(QvDataTest, Base64DecodeKeepsSlotsBetweenGroups) {
  // A group cut short by "=" after one symbol takes its second symbol from the
  // slot the previous group left behind: "T" is 19, "/" 63, "B" 1.
  // (19 << 2) | ((63 & 0x30) >> 4) = 0x4F; with nothing before, the slot is 0.
  EXPECT_EQ(QvData::base64Decoded("T="), std::string(1, static_cast<char>(19 << 2)));
  EXPECT_EQ(QvData::base64Decoded("A/AAT="), std::string("\x03\xf0\x00\x4f", 4));
  // "B" is 1 and 1 & 0x30 is 0, so the old slot adds nothing here and the byte stays 19 << 2 =
  // 0x4C.
  EXPECT_EQ(QvData::base64Decoded("ABAAT="), std::string("\x00\x10\x00\x4c", 4));
}

TEST(QvDataTest, Base64RoundTripOfEveryLength) {
  std::string input;
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(QvData::base64Decoded(QvData::base64Encoded(input)), input);
    // Appending after the check covers the lengths 0 to 63, the empty string included. At i = 4
    // the value is 159, so bytes with the high bit set occur too.
    input += static_cast<char>(i * 37 + 11);
  }
}

}  // namespace
}  // namespace qv
