/*
 * Feeds tables of dictionaries to dataFromTXTRecordDictionary and checks the TXT record data it
 * returns. Every case of the first table runs through two tests: one compares the result with
 * bytes written by hand, the other passes it through Avahi's parser and serializer. The second
 * table holds dictionaries for which no value may come back. In both, the label of a case becomes
 * its test name.
 */
#include <avahi-common/strlst.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "platform/dnssd/TxtRecord.h"

namespace qv {
namespace {

// Takes a std::string so that expected bytes may include NUL; such a caller must build the string
// with an explicit length, since a bare literal ends at its first NUL.
std::vector<uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

struct EncodeCase {
  const char* label;
  std::map<std::string, std::string> dictionary;
  std::vector<uint8_t> expected;
};

class TxtRecordEncodes : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(TxtRecordEncodes, ToLengthPrefixedKeyValueStrings) {
  const auto& c = GetParam();
  auto data = dataFromTXTRecordDictionary(c.dictionary);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, c.expected);
}

// Avahi's own parser reads the data back to the same bytes: the encoding is
// what the daemon will receive, string for string and in the same order.
TEST_P(TxtRecordEncodes, AsAvahiReadsIt) {
  auto data = dataFromTXTRecordDictionary(GetParam().dictionary);
  ASSERT_TRUE(data.has_value());
  AvahiStringList* list = nullptr;
  ASSERT_EQ(avahi_string_list_parse(data->data(), data->size(), &list), 0);
  // Without a buffer Avahi only returns the size needed, which sizes the vector; the second call
  // then fills it.
  std::vector<uint8_t> back(avahi_string_list_serialize(list, nullptr, 0));
  avahi_string_list_serialize(list, back.data(), back.size());
  avahi_string_list_free(list);
  EXPECT_EQ(back, *data);
}

const std::string k255Value(255 - 2, 'v');  // "k=" plus this is exactly 255 bytes

// Each string is preceded by one byte holding its length: "path=/dav" is 4 + 1 + 4 = 9 bytes,
// hence \x09. The map sorts its keys, so path comes before txtvers whatever the order written
// here. The literal "\x06" stands apart from "a b~=1" because the hex escape would otherwise take
// in the letter a.
INSTANTIATE_TEST_SUITE_P(
    Cases, TxtRecordEncodes,
    ::testing::Values(EncodeCase{"empty map is one empty string", {}, {0}},
                      EncodeCase{"one entry", {{"path", "/dav"}}, bytes("\x09path=/dav")},
                      EncodeCase{"entries in key order",
                                 {{"txtvers", "1"}, {"path", "/"}},
                                 bytes("\x06path=/\x09txtvers=1")},
                      EncodeCase{"empty value keeps the equals sign", {{"k", ""}}, bytes("\x02k=")},
                      EncodeCase{"value bytes are kept as they are",
                                 {{"k", std::string("a\0=\xff", 4)}},
                                 bytes(std::string("\x06k=a\0=\xff", 7))},
                      EncodeCase{"key with spaces and punctuation",
                                 {{"a b~", "1"}},
                                 bytes("\x06"
                                       "a b~=1")},
                      EncodeCase{"longest string",
                                 {{"k", k255Value}},
                                 [] {
                                   std::vector<uint8_t> v{255, 'k', '='};
                                   v.insert(v.end(), k255Value.begin(), k255Value.end());
                                   return v;
                                 }()}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores here, so "one entry" becomes
      // one_entry. Labels must still differ after this replacement, as test names have to be
      // unique within a suite.
      std::string name;
      for (char c : std::string(info.param.label)) name += std::isalnum(c) ? c : '_';
      return name;
    });

struct RefuseCase {
  const char* label;
  std::map<std::string, std::string> dictionary;
};

class TxtRecordRefuses : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(TxtRecordRefuses, WhatCannotBeEncoded) {
  EXPECT_FALSE(dataFromTXTRecordDictionary(GetParam().dictionary).has_value());
}

// The too long string is "k=" and 254 bytes, 256 in all, one more than a length byte can express.
// Path and path are two keys to std::map, so the function itself has to notice the clash. A single
// bad key refuses the whole dictionary, not just its entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, TxtRecordRefuses,
    ::testing::Values(RefuseCase{"empty key", {{"", "x"}}},
                      RefuseCase{"equals sign in key", {{"a=b", "x"}}},
                      RefuseCase{"control byte in key", {{"a\tb", "x"}}},
                      RefuseCase{"non ASCII key", {{"caf\xc3\xa9", "x"}}},
                      RefuseCase{"keys equal but for case", {{"Path", "/a"}, {"path", "/b"}}},
                      RefuseCase{"string one byte too long", {{"k", std::string(255 - 1, 'v')}}},
                      RefuseCase{"one bad entry among good ones",
                                 {{"a", "1"}, {"b=", "2"}, {"c", "3"}}}),
    [](const auto& info) {
      std::string name;
      for (char c : std::string(info.param.label)) name += std::isalnum(c) ? c : '_';
      return name;
    });

}  // namespace
}  // namespace qv
