// Reading the parameters of an "Authorization" field.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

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
  EXPECT_EQ(auth.algorithm(), std::nullopt);
}

struct ParameterCase {
  const char* name;
  const char* field;
  Part username;
  Part uri;
  Part qop;
  Part nc;
};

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
    EXPECT_TRUE(auth.isDigest());
    EXPECT_EQ(auth.username(), c.username);
    EXPECT_EQ(auth.uri(), c.uri);
    EXPECT_EQ(auth.qop(), c.qop);
    EXPECT_EQ(auth.nc(), c.nc);
  }
}

TEST(HTTPAuthenticationRequest, TellsTheSchemes) {
  HTTPAuthenticationRequest basic("basic  dXNlcjpwYXNz ");
  EXPECT_TRUE(basic.isBasic());
  EXPECT_FALSE(basic.isDigest());
  EXPECT_EQ(basic.base64Credentials(), "dXNlcjpwYXNz");
  EXPECT_EQ(basic.username(), std::nullopt);

  for (const char* field : {"", "Bearer abc", "Digestusername=\"u\"", "Basic"}) {
    HTTPAuthenticationRequest other(field);
    EXPECT_FALSE(other.isBasic()) << field;
    EXPECT_FALSE(other.isDigest()) << field;
    EXPECT_EQ(other.username(), std::nullopt) << field;
  }
}

}  // namespace
}  // namespace qv
