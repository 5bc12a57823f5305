// HTTPS: the WebDAV server over TLS with Digest and Basic credentials, the
// challenges it offers, and connections that do not speak TLS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/TlsIdentity.h"
#include "support/QvData.h"
#include "support/Text.h"
#include "webdav/DAVConnection.h"

namespace qv {
namespace {

// libcurl hands over one header line per call, without a terminating null, so the length comes
// from size * count. Returning that same number says the data was taken; any other value would
// abort the transfer. The line ending is cut so that tests can compare whole values.
size_t collectLines(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  static_cast<std::vector<std::string>*>(out)->push_back(line);
  return size * count;
}

// Without a write callback libcurl would print the response body to standard output.
size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// The raw "WWW-Authenticate" lines of an unauthenticated GET, in order.
std::vector<std::string> challengeLines(const std::string& url, const std::string& caFile) {
  CURL* h = curl_easy_init();
  std::vector<std::string> lines;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The certificate is self-signed, so it serves as its own CA file. Plain HTTP callers pass an
  // empty string.
  curl_easy_setopt(h, CURLOPT_CAINFO, caFile.empty() ? nullptr : caFile.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collectLines);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &lines);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 401);
  curl_easy_cleanup(h);
  // "WWW-Authenticate:" has 17 characters, so substr(18) also drops the space after the colon and
  // leaves the bare challenge. The order of arrival is kept.
  std::vector<std::string> challenges;
  for (auto& line : lines)
    if (startsWithIgnoringCase(line, "WWW-Authenticate:")) challenges.push_back(line.substr(18));
  return challenges;
}

// Declaration order matters here: pair_ is built from certs_ and server_ from root_, so the
// folders must come first. Destruction runs in reverse, which stops the server before its folders
// go.
class TlsServing : public ::testing::Test {
 protected:
  TlsServing()
      : pair_(test::makeSelfSignedPair(certs_)),
        server_(connectionClassOf<DAVConnection>(), root_.path()) {
    std::string error;
    auto identity = TlsIdentity::load(pair_.certificateFile, pair_.keyFile, &error);
    EXPECT_TRUE(identity) << error;
    server_.serveTLS(identity);
    root_.write("f.txt", "over tls");
  }

  void prepare(test::CurlClient& curl, long scheme) {
    curl.setAuthScheme(scheme);
    curl.trustCertificate(pair_.certificateFile);
  }

  test::TempDir certs_;
  test::TempDir root_;
  test::CertificatePair pair_;
  test::TestServer server_;
};

TEST_F(TlsServing, DigestAndBasicCredentialsBothServeReadsAndWrites) {
  // Several MiB each way, so that bodies span many TLS records.
  std::string body(3 * 1024 * 1024 + 17, '\0');
  // The first term repeats every 256 bytes, and the second shifts it by one for each 4096-byte
  // block: byte 0 is 0, byte 4096 is 1. A lost or swapped block therefore shows, though the whole
  // pattern repeats after 1 MiB.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + i / 4096);
  for (long scheme : {CURLAUTH_DIGEST, CURLAUTH_BASIC}) {
    SCOPED_TRACE(scheme == CURLAUTH_BASIC ? "Basic" : "Digest");
    test::CurlClient curl;
    prepare(curl, scheme);
    auto get = curl.request("GET", server_.url("/f.txt"));
    EXPECT_EQ(get.code, CURLE_OK) << curl_easy_strerror(get.code);
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, "over tls");

    auto put = curl.request("PUT", server_.url("/upload.bin"), {}, body);
    EXPECT_EQ(put.status, 201);
    auto back = curl.request("GET", server_.url("/upload.bin"));
    EXPECT_EQ(back.status, 200);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(back.body == body) << "the upload came back different";
    // The file has to go before the next scheme's pass, whose PUT expects 201 for a newly created
    // file.
    EXPECT_EQ(curl.request("DELETE", server_.url("/upload.bin")).status, 204);
    EXPECT_FALSE(root_.exists("upload.bin"));

    auto listing = curl.request("PROPFIND", server_.url("/"), {"Depth: 1"});
    EXPECT_EQ(listing.status, 207);
    EXPECT_NE(listing.body.find("f.txt"), std::string::npos);
  }
}

TEST_F(TlsServing, ChallengeOffersDigestFirstThenBasic) {
  auto lines = challengeLines(server_.url("/f.txt"), pair_.certificateFile);
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 is a prefix test. It stops at the opening quote of the nonce, whose
  // value is not predictable.
  EXPECT_EQ(lines[0].rfind("Digest realm=\"Quorvalis\", qop=\"auth\", nonce=\"", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1], "Basic realm=\"Quorvalis\"");
}

TEST_F(TlsServing, WrongBasicCredentialsAreRefused) {
  struct Case {
    const char* user;
    const char* password;
  };
  // Near misses of user/secret: a password cut short, one with a trailing space, a user name in
  // another case, and an empty password.
  for (Case c : {Case{"user", "wrong"}, Case{"user", "secre"}, Case{"user", "secret "},
                 Case{"User", "secret"}, Case{"other", "secret"}, Case{"user", ""}}) {
    SCOPED_TRACE(std::string(c.user) + ":" + c.password);
    test::CurlClient curl(c.user, c.password);
    prepare(curl, CURLAUTH_BASIC);
    auto r = curl.request("GET", server_.url("/f.txt"));
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.body, "over tls");
  }
}

TEST_F(TlsServing, RefusedUploadGetsItsReplyWhileTheUnreadBodyIsDrained) {
  // The 401 goes out before the body is read; the client must still see it
  // whole rather than a reset, and nothing may be stored.
  std::string body(4 * 1024 * 1024, 'b');
  // For libcurl, "Expect:" with no value removes the header, so the body follows the head at once;
  // the second form makes it wait for a go-ahead first.
  for (const char* header : {"Expect:", "Expect: 100-continue"}) {
    SCOPED_TRACE(header);
    test::CurlClient curl("user", "wrong");
    prepare(curl, CURLAUTH_BASIC);
    auto r = curl.request("PUT", server_.url("/refused.bin"), {header}, body);
    EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 401);
    EXPECT_FALSE(root_.exists("refused.bin"));
  }
  test::CurlClient curl;
  prepare(curl, CURLAUTH_BASIC);
  EXPECT_EQ(curl.request("GET", server_.url("/f.txt")).body, "over tls");
}

TEST_F(TlsServing, TheLockRootNamesHttps) {
  test::CurlClient curl;
  prepare(curl, CURLAUTH_DIGEST);
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:lockinfo xmlns:D=\"DAV:\">"
      "<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>";
  auto r = curl.request("LOCK", server_.url("/f.txt"),
                        {"Depth: 0", "Content-Type: application/xml"}, body);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string expected = "<D:lockroot><D:href>" + server_.url("/f.txt") + "</D:href></D:lockroot>";
  // Checks the expected text itself, since a plain http URL from the helper would otherwise let
  // the next comparison pass.
  EXPECT_EQ(expected.rfind("<D:lockroot><D:href>https://", 0), 0u);
  EXPECT_NE(r.body.find(expected), std::string::npos) << r.body;
}

// The s suffix keeps the full length of literals with embedded zero bytes; a plain C string would
// end the second one after three bytes. That record claims type 0x16, handshake, with a length of
// 5, which covers just "garba".
TEST_F(TlsServing, PlainHttpOnTheTlsPortIsClosedWithoutReplyAndServingGoesOn) {
  using namespace std::string_literals;
  // A request in the clear, and a TLS record whose content is not a handshake.
  for (const std::string& bytes : {"GET /f.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"s,
                                   "\x16\x03\x01\x00\x05garbage and more garbage\r\n\r\n"s}) {
    test::RawClient raw(server_.port());
    raw.send(bytes);
    EXPECT_TRUE(raw.waitForClose(10000)) << "not closed after: " << bytes.substr(0, 16);
    std::string answer = raw.readUntilClose(0);
    EXPECT_EQ(answer.find("HTTP/"), std::string::npos) << "no HTTP reply in the clear";
  }
  {
    // A client that leaves in the middle of its handshake.
    test::RawClient raw(server_.port());
    // The explicit length 11 is needed because of the zero bytes. The record header announces
    // 0x0200, or 512 bytes, but only six follow, so the server is left waiting for the rest.
    raw.send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
  }
  // The abandoned handshake must be released too before the count can reach zero.
  EXPECT_TRUE(server_.waitForConnections(0));
  test::CurlClient curl;
  prepare(curl, CURLAUTH_DIGEST);
  auto r = curl.request("GET", server_.url("/f.txt"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "over tls");
}

// Uses no fixture, so serveTLS is not called on this server.
TEST(PlainServing, BasicCredentialsAreStillRefusedWithOnlyTheDigestChallenge) {
  test::TempDir root;
  root.write("f.txt", "plain");
  test::TestServer server(connectionClassOf<DAVConnection>(), root.path());

  auto lines = challengeLines(server.url("/f.txt"), "");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Digest ", 0), 0u) << lines[0];

  test::RawClient raw(server.port());
  // The header is written by hand with the right password, so the 401 is due to the scheme and not
  // to the credentials.
  raw.send("GET /f.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
           QvData::base64Encoded("user:secret") + "\r\n\r\n");
  auto r = raw.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_NE(r->body, "plain");
  EXPECT_EQ(r->headers.get("WWW-Authenticate").value_or("").find("Basic"), std::string::npos);
}

}  // namespace
}  // namespace qv
