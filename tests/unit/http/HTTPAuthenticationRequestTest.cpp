// Reading the parameters of an "Authorization" field.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/HTTPAuthenticationRequest.h"

namespace qv {
namespace {

using Part = std::optional<std::string_view>;

TEST(HTTPAuthenticationRequest, ReadsTheParametersOfADigestAnswer) {
  HTTPAuthenticationRequest auth(
      "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, "
      "nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
      "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
  EXPECT_TRUE(auth.isDigest());
  EXPECT_FALSE(auth.isBasic());
  EXPECT_EQ(auth.username(), "Mufasa");
  EXPECT_EQ(auth.realm(), "testrealm@host.com");
  EXPECT_EQ(auth.nonce(), "dcd98b7102dd2f0e8b11d0f600bfb0c093");
  EXPECT_EQ(auth.uri(), "/dir/index.html");
  EXPECT_EQ(auth.qop(), "auth");
  EXPECT_EQ(auth.nc(), "00000001");
  EXPECT_EQ(auth.cnonce(), "0a4f113b");
  EXPECT_EQ(auth.response(), "6629fae49393a05397450978507c4ef1");
  // The field has no algorithm parameter, and that reads as no value, not as an empty string.
  EXPECT_EQ(auth.algorithm(), std::nullopt);
}

// One field and what four of its parameters must read as. An empty Part means that the parameter
// is absent or was not accepted, while "" means that it was sent with an empty value.
struct ParameterCase {
  const char* name;
  const char* field;
  Part username;
  Part uri;
  Part qop;
  Part nc;
};

// The list is read from left to right and reading ends at the first malformed element; parameters
// accepted before that point stay available. With an unterminated username after nc=01, nc is
// still "01" but username is absent. In "nc=01 02" the junk directly follows the value, so nc
// itself is lost too, and so is the username after it. A slash cannot occur in an unquoted token,
// so uri=/a must be quoted and ends the reading otherwise. Backslashes inside quotes are not
// removed.
TEST(HTTPAuthenticationRequest, ParameterListEdgeCases) {
  const ParameterCase cases[] = {
      {"quoted or not, any case", "digest USERNAME=u, uri=\"/a\", qop=\"auth\", NC=\"01\"", "u",
       "/a", "auth", "01"},
      {"white space around separators", "Digest  username = \"u\" ,uri=\"/a\" ,  qop= auth ,nc=01",
       "u", "/a", "auth", "01"},
      {"no white space", "Digest username=\"u\",uri=\"/a\",qop=auth,nc=01", "u", "/a", "auth",
       "01"},
      {"empty elements", "Digest ,, username=\"u\",, uri=\"/a\",", "u", "/a", {}, {}},
      {"comma and names inside quotes",
       "Digest username=\"a, uri=\\\"/x\\\", nc=9\", uri=\"/a\"",
       "a, uri=\\\"/x\\\", nc=9",
       "/a",
       {},
       {}},
      {"escaped quote kept as sent",
       "Digest username=\"say \\\"hi\\\"\", nc=01",
       "say \\\"hi\\\"",
       {},
       {},
       "01"},
      {"empty quoted value", "Digest username=\"\", uri=\"/a\"", "", "/a", {}, {}},
      {"first of duplicates counts",
       "Digest username=\"u\", username=\"v\", nc=01, nc=02",
       "u",
       {},
       {},
       "01"},
      {"names are whole names", "Digest xusername=\"x\", cnc=5, username=\"u\"", "u", {}, {}, {}},
      {"missing parameters", "Digest username=\"u\"", "u", {}, {}, {}},
      {"no parameters", "Digest ", {}, {}, {}, {}},
      {"unterminated quote", "Digest nc=01, username=\"u, uri=/a", {}, {}, {}, "01"},
      {"quote closed early", "Digest nc=01, username=\"u, uri=\"/a", {}, {}, {}, "01"},
      {"unquoted value beyond a token", "Digest uri=/a, nc=01", {}, {}, {}, {}},
      {"junk after a value stops", "Digest nc=01 02, username=\"u\"", {}, {}, {}, {}},
      {"missing value stops", "Digest nc=, username=\"u\"", {}, {}, {}, {}},
      {"missing equals stops", "Digest nc 01, username=\"u\"", {}, {}, {}, {}},
  };
  for (const ParameterCase& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPAuthenticationRequest auth(c.field);
    // Holds for the malformed lists as well: the scheme is recognised even when no parameter could
    // be read.
    EXPECT_TRUE(auth.isDigest());
    EXPECT_EQ(auth.username(), c.username);
    EXPECT_EQ(auth.uri(), c.uri);
    EXPECT_EQ(auth.qop(), c.qop);
    EXPECT_EQ(auth.nc(), c.nc);
  }
}

// The scheme name matches in any case, and white space around the credentials is dropped.
TEST(HTTPAuthenticationRequest, TellsTheSchemes) {
  HTTPAuthenticationRequest basic("basic  dXNlcjpwYXNz ");
  EXPECT_TRUE(basic.isBasic());
  EXPECT_FALSE(basic.isDigest());
  EXPECT_EQ(basic.base64Credentials(), "dXNlcjpwYXNz");
  EXPECT_EQ(basic.username(), std::nullopt);

  // A scheme name counts only when white space follows it. "Basic" alone and "Digestusername" are
  // therefore neither scheme, whereas "Digest " with nothing after it is a Digest field without
  // parameters.
  for (const char* field : {"", "Bearer abc", "Digestusername=\"u\"", "Basic"}) {
    HTTPAuthenticationRequest other(field);
    EXPECT_FALSE(other.isBasic()) << field;
    EXPECT_FALSE(other.isDigest()) << field;
    EXPECT_EQ(other.username(), std::nullopt) << field;
  }
}

// The count is hexadecimal in either case and need not have eight digits: "ff" is 15 * 16 + 15 =
// 255. Sixteen digits fill 64 bits exactly. The limit is on digits, not on the value, so seventeen
// digits are refused although they spell 1.
TEST(HTTPAuthenticationRequest, NonceCounts) {
  struct Case {
    const char* nc;
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      {"00000001", 1},
      {"0000000A", 10},
      {"ff", 255},
      {"1", 1},
      {"ffffffffffffffff", UINT64_MAX},
      {"00000000000000001", std::nullopt},  // more than 16 digits
      {"00000000", std::nullopt},           // never 0
      {"", std::nullopt},
      {"0x1", std::nullopt},
      {"-1", std::nullopt},
      {"1g", std::nullopt},
  };
  for (const Case& c : cases) {
    // The quotes let the empty count reach nonceCount() as an empty value; an unquoted "nc=" would
    // already end the reading of the list.
    std::string field = std::string("Digest nc=\"") + c.nc + "\"";
    EXPECT_EQ(HTTPAuthenticationRequest(field).nonceCount(), c.expected) << c.nc;
  }
  EXPECT_EQ(HTTPAuthenticationRequest("Digest username=\"u\"").nonceCount(), std::nullopt);
}

TEST(HTTPAuthenticationRequest, BasicCredentials) {
  struct Case {
    const char* field;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"Basic dXNlcjpwYXNz", std::pair{"user", "pass"}},
      {"Basic dXNlcjpwYTpzcw==", std::pair{"user", "pa:ss"}},  // "user:pa:ss"
      {"Basic OnNlY3JldA==", std::pair{"", "secret"}},         // ":secret"
      {"Basic dXNlcjo=", std::pair{"user", ""}},               // "user:"
      {"Basic w6lsw6htZTpwYXNz", std::pair{"\xC3\xA9l\xC3\xA8me", "pass"}},
      {"Basic dXNlcnBhc3M=", std::nullopt},                    // "userpass": no colon
      {"Basic /3VzZXI6cGFzcw==", std::nullopt},                // "\xFFuser:pass": not UTF-8
      {"Basic dTrwn5iA", std::pair{"u", "\xF0\x9F\x98\x80"}},  // a four-byte character
      // Shaped like UTF-8 but not UTF-8: an overlong "/", a surrogate, a
      // value above U+10FFFF.
      {"Basic dTrArw==", std::nullopt},
      {"Basic dTrtoIA=", std::nullopt},
      {"Basic dTr0kICA", std::nullopt},
      {"Basic ", std::nullopt},
      {"Digest dXNlcjpwYXNz", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto credentials = HTTPAuthenticationRequest(c.field).basicCredentials();
    ASSERT_EQ(credentials.has_value(), c.expected.has_value());
    if (credentials) {
      EXPECT_EQ(credentials->user, c.expected->first);
      EXPECT_EQ(credentials->password, c.expected->second);
    }
  }
}

}  // namespace
}  // namespace qv
