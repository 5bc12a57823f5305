// The HTTP engine over real sockets: framing refusals, error replies,
// keep-alive, Digest authentication, ranges and path containment.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "EchoConnection.h"
#include "TestSupport.h"
#include "http/HTTPConnection.h"
#include "http/NonceRegister.h"
#include "support/Text.h"

namespace qv {
namespace {

using test::EchoConnection;

// Serves the subfolder `root` of a temporary folder, which leaves room for files beside it that
// must stay out of reach. Requests need Digest credentials, and the tests here use `user` and
// `secret`.
class HttpEngine : public ::testing::Test {
 protected:
  HttpEngine() : server(connectionClassOf<EchoConnection>(), dir.path() + "/root") {
    dir.write("root/hello.txt", "hello world");
    dir.write("root/docs/a b.txt", "spaced");
    // This folder's path begins with the full text of the served root's path, so a containment
    // check that merely compares string prefixes would let it through.
    dir.write("root2/secret", "top secret");
    dir.write("secret", "top secret");
    std::string thousand;
    // Byte i is the letter `'A' + i % 26`; offset 500 holds `G`, since 500 % 26 is 6. Neighbouring
    // bytes differ, so a range shifted by one shows up in the body.
    for (int i = 0; i < 1000; ++i) thousand.push_back(static_cast<char>('A' + i % 26));
    dir.write("root/k.bin", thousand);
  }

  // Declared before `server` so that the folder exists when the server is built and is removed
  // after the server is gone.
  test::TempDir dir;
  test::TestServer server;
};

// Sends a request without credentials and takes the nonce from the refusal. The connection stays
// usable afterwards, so callers go on with the same client; an empty result means no nonce was
// obtained.
std::string challenge(test::RawClient& client, const std::string& uri = "/hello.txt") {
  return test::fetchNonce(client, "GET " + uri + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

// The version is refused but the request is well formed, so the server knows where it ends and can
// go on reading. The second request on the same socket proves it.
TEST_F(HttpEngine, VersionNotSupportedKeepsTheConnection) {
  test::RawClient c(server.port());
  c.send("GET /hello.txt HTTP/2.0\r\n\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 505);
  EXPECT_EQ(r->headers.get("Content-Length"), "0");
  EXPECT_TRUE(r->headers.has("Date"));
  EXPECT_EQ(r->headers.get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(challenge(c).empty()) << "the connection reads the next request";
}

// None of these requests carries credentials, yet all but one get a status other than 401: the
// head is checked before authentication. Each case opens its own connection because the refusal
// closes it.
TEST_F(HttpEngine, RefusedFramingAndSyntax) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  // Method names are case-sensitive, so `get` is as unknown as `BREW`. A GET may announce neither
  // a non-zero length nor a transfer coding, and a PUT must announce its body by one of them. Two
  // different lengths are refused, since the end of the body would depend on which one is
  // believed.
  const Case cases[] = {
      {"MalformedHeadLine", "GET /hello.txt HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"BareLineFeed", "GET /hello.txt HTTP/1.1\r\nA: b\nC: d\r\n\r\n", 400},
      {"NonZeroLengthOnGet", "GET /hello.txt HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"LengthWithoutDigits", "GET /hello.txt HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"UnknownMethod", "BREW /pot HTTP/1.1\r\n\r\n", 405},
      {"LowerCaseMethod", "get /hello.txt HTTP/1.1\r\n\r\n", 405},
      {"BodyWithoutFraming", "PUT /x HTTP/1.1\r\n\r\n", 400},
      // Chunk framing is checked once the request is admitted: without
      // credentials the 401 comes first, and the unread body closes the
      // connection (the chunk cases with credentials: RequestFramingTest).
      {"ChunksWithoutCredentials", "PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       401},
      {"OtherTransferCoding",
       "PUT /x HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"TransferEncodingOnGet",
       "GET /hello.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"ConflictingLengths",
       "PUT /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"LineOf8191Bytes", "GET /" + std::string(8191 - 16, 'a') + " HTTP/1.1\r\n", 414},
      {"HundredFieldLines",
       [] {
         // One field line more than LimitsThatAreStillAccepted sends, which puts the boundary
         // between 99 and 100. In the case before, `GET /` and the version with its CRLF take 16
         // bytes, so the padding makes a line of exactly 8191; its head is never finished, so the
         // refusal cannot wait for the empty line.
         std::string s = "GET /hello.txt HTTP/1.1\r\n";
         for (int i = 0; i < 100; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
         return s + "\r\n";
       }(),
       431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::RawClient c(server.port());
    c.send(tc.bytes);
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->headers.get("Connection"), "close");
    EXPECT_TRUE(r->headers.has("Date"));
    EXPECT_TRUE(c.waitForClose()) << "every refusal here, and a 401 before an unread body, closes";
  }
}

TEST_F(HttpEngine, LimitsThatAreStillAccepted) {
  // A head line of exactly 8,190 bytes with its CRLF, and 99 field lines.
  test::RawClient c(server.port());
  // The fixed parts take 26 bytes: 15 for `GET /hello.txt?` and 11 for the version with its CRLF.
  // The padding sits in the query, so the path still names a real file. The 401 at the end shows
  // that the head passed the limits and reached authentication.
  std::string line = "GET /hello.txt?" + std::string(8190 - 26, 'q') + " HTTP/1.1\r\n";
  ASSERT_EQ(line.size(), 8190u);
  std::string head = line;
  for (int i = 0; i < 99; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  c.send(head + "\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

// HTTP/1.1 stays open unless `close` is named, and HTTP/1.0 closes unless `keep-alive` is named.
// The words are compared without regard to case and may stand anywhere in a comma-separated list.
// These requests have no body, so the 401 itself gives no reason to close.
TEST_F(HttpEngine, KeepAliveByVersionAndConnectionField) {
  struct Case {
    const char* head;
    bool closes;
  };
  const Case cases[] = {
      {"GET /hello.txt HTTP/1.1\r\n\r\n", false},
      {"GET /hello.txt HTTP/1.1\r\nConnection: Close\r\n\r\n", true},
      {"GET /hello.txt HTTP/1.0\r\n\r\n", true},
      {"GET /hello.txt HTTP/1.0\r\nConnection: keep-ALIVE\r\n\r\n", false},
      {"GET /nothing HTTP/1.0\r\nConnection: other\r\n\r\n", true},
      {"GET /hello.txt HTTP/1.1\r\nConnection: TE, close\r\n\r\n", true},
      {"GET /hello.txt HTTP/1.0\r\nConnection: TE,Keep-Alive\r\n\r\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.head);
    test::RawClient c(server.port());
    c.send(tc.head);
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    // The reply says whether the connection stays.
    const std::string* connection = r->headers.value("Connection");
    // A reply without the field counts as staying open. The socket is then checked as well,
    // because header and behaviour must agree; where the connection stays, the wait has to run out
    // before the answer is known.
    EXPECT_EQ(connection && equalsIgnoringCase(*connection, "close"), tc.closes);
    EXPECT_EQ(c.waitForClose(300), tc.closes);
  }
}

// Adds a request helper for the tests that build their own Authorization field.
class DigestRequests : public HttpEngine {
 protected:
  // Sends one GET on the given connection and reads its reply, so consecutive calls with one
  // client share a connection. `extra` must consist of complete field lines, each with its CRLF,
  // because the empty line that ends the head follows directly.
  std::optional<test::RawResponse> get(test::RawClient& c, const std::string& uri,
                                       const std::string& authorization,
                                       const std::string& extra = "") {
    c.send("GET " + uri + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + authorization + "\r\n" +
           extra + "\r\n");
    return c.readResponse();
  }
};

// Walks through the full exchange: a refusal with a nonce, an accepted answer, the same answer
// refused, and the next count accepted.
TEST_F(DigestRequests, ChallengeThenAcceptedOnTheSameConnection) {
  test::RawClient c(server.port());
  c.send("GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  auto nonce = test::challengeNonce(r->headers);
  ASSERT_TRUE(nonce);
  // 36 characters is the length of a UUID in text form: 32 hex digits and four hyphens.
  EXPECT_EQ(nonce->size(), 36u);
  EXPECT_NE(r->headers.get("WWW-Authenticate")->find("qop=\"auth\""), std::string::npos);

  auto ok = get(c, "/hello.txt",
                test::digestAuthorization("user", "secret", "GET", "/hello.txt", *nonce, 1));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello world");

  // The same count again is a replay; the next one is accepted.
  auto replay = get(c, "/hello.txt",
                    test::digestAuthorization("user", "secret", "GET", "/hello.txt", *nonce, 1));
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 401);
  auto next = get(c, "/hello.txt",
                  test::digestAuthorization("user", "secret", "GET", "/hello.txt", *nonce, 2));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

// One field is wrong per case, and all of them run on one connection to show that failures leave
// it usable.
TEST_F(DigestRequests, WrongCredentialsAndMismatchesAreRefused) {
  test::RawClient c(server.port());
  std::string nonce = challenge(c);
  ASSERT_FALSE(nonce.empty());
  // Each answer with the real nonce takes a fresh count, so a refusal cannot come from a count
  // used before. The four cases that use it take 1 to 4, and the correct answer at the end takes
  // 5.
  unsigned nc = 1;
  struct Case {
    const char* name;
    std::string uri;
    std::string authorization;
  };
  // The user name is case-sensitive. The URI in the field must equal the request target as text:
  // even the absolute form of the same address is refused. The unknown nonce starts at count 1, as
  // a new one would.
  const Case cases[] = {
      {"WrongPassword", "/hello.txt",
       test::digestAuthorization("user", "nope", "GET", "/hello.txt", nonce, nc++)},
      {"WrongUser", "/hello.txt",
       test::digestAuthorization("User", "secret", "GET", "/hello.txt", nonce, nc++)},
      {"UriMismatch", "/hello.txt",
       test::digestAuthorization("user", "secret", "GET", "/other", nonce, nc++)},
      {"AbsoluteUriForm", "/hello.txt",
       test::digestAuthorization("user", "secret", "GET", "http://x/hello.txt", nonce, nc++)},
      {"UnknownNonce", "/hello.txt",
       test::digestAuthorization("user", "secret", "GET", "/hello.txt",
                                 "00000000-0000-0000-0000-000000000000", 1)},
      {"Basic", "/hello.txt", "Basic dXNlcjpzZWNyZXQ="},
  };
  for (const auto& tc : cases) {
    auto r = get(c, tc.uri, tc.authorization);
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, 401) << tc.name;
  }
  auto good = get(c, "/hello.txt",
                  test::digestAuthorization("user", "secret", "GET", "/hello.txt", nonce, nc++));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200) << "earlier failures do not poison the connection";
}

// Used counts belong to the nonce and not to the connection: a header accepted on one socket is
// refused on another and again on the first.
TEST_F(DigestRequests, ReplayedHeaderOnANewConnectionIsRefused) {
  test::RawClient first(server.port());
  std::string nonce = challenge(first);
  ASSERT_FALSE(nonce.empty());
  std::string captured = test::digestAuthorization("user", "secret", "GET", "/hello.txt", nonce, 1);
  ASSERT_EQ(get(first, "/hello.txt", captured)->status, 200);

  test::RawClient second(server.port());
  auto replay = get(second, "/hello.txt", captured);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 401);
  // The nonce has not expired, so the challenge must not call it stale. That word tells a client
  // that its credentials were right and that it may retry with a new nonce.
  EXPECT_EQ(replay->headers.get("WWW-Authenticate")->find("stale"), std::string::npos);
  auto replayAgain = get(first, "/hello.txt", captured);
  EXPECT_EQ(replayAgain->status, 401) << "nor on the first connection";
  // The nonce itself stays good for counts not used yet, on any connection.
  EXPECT_EQ(get(second, "/hello.txt",
                test::digestAuthorization("user", "secret", "GET", "/hello.txt", nonce, 2))
                ->status,
            200);
}

TEST_F(DigestRequests, ParallelConnectionsShareOneNonceWithRisingCounts) {
  std::vector<std::unique_ptr<test::RawClient>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<test::RawClient>(server.port()));
  std::string nonce = challenge(*clients[0]);
  ASSERT_FALSE(nonce.empty());
  // Counts rise over the whole set of connections and arrive out of order,
  // and some are skipped, as with clients that spread one nonce.
  const unsigned order[] = {2, 1, 4, 3, 6, 5, 9, 7, 12, 11, 10, 8, 40, 39, 41, 13};
  int index = 0;
  for (unsigned nc : order) {
    test::RawClient& c = *clients[index++ % clients.size()];
    auto r = get(c, "/hello.txt",
                 test::digestAuthorization("user", "secret", "GET", "/hello.txt", nonce, nc));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << "nc " << nc;
  }
  // The lowest, a middle and the highest used count are tried again through the fourth client. Of
  // these, 8 was first sent on that connection, 1 on the second and 41 on the third, so the
  // refusal has to work across connections.
  for (unsigned nc : {1u, 8u, 41u}) {
    auto r = get(*clients[3], "/hello.txt",
                 test::digestAuthorization("user", "secret", "GET", "/hello.txt", nonce, nc));
    EXPECT_EQ(r->status, 401) << "nc " << nc << " used already";
  }
}

TEST_F(DigestRequests, RealmAndAlgorithmMustBeOurs) {
  test::RawClient c(server.port());
  std::string nonce = challenge(c);
  ASSERT_FALSE(nonce.empty());
  unsigned nc = 1;
  // Each call takes the next count, including calls that end in a refusal. The algorithm is
  // appended exactly as given, so a case that wants quotes brings its own.
  auto withAlgorithm = [&](const std::string& realm, const std::string& algorithm) {
    std::string header = test::digestAuthorization("user", "secret", "GET", "/hello.txt", nonce,
                                                   nc++, "0a4f113b", realm);
    if (!algorithm.empty()) header += ", algorithm=" + algorithm;
    return header;
  };
  struct Case {
    const char* name;
    std::string realm;
    std::string algorithm;  // empty: not sent
    int status;
  };
  // The realm is compared with regard to case. The algorithm may be left out or be MD5, quoted or
  // not. `\"\"` differs from the empty string: it sends the sub-field with an empty value, which
  // is refused, while the empty string sends no sub-field.
  const Case cases[] = {
      {"OurRealm", "Quorvalis", "", 200},
      {"OtherRealm", "Elsewhere", "", 401},
      {"RealmInOtherCase", "quorvalis", "", 401},
      {"EmptyRealm", "", "", 401},
      {"Md5", "Quorvalis", "MD5", 200},
      {"Md5Quoted", "Quorvalis", "\"MD5\"", 200},
      {"Sha256WithMd5Answer", "Quorvalis", "SHA-256", 401},
      {"Md5Sess", "Quorvalis", "MD5-sess", 401},
      {"EmptyAlgorithm", "Quorvalis", "\"\"", 401},
  };
  for (const auto& tc : cases) {
    auto r = get(c, "/hello.txt", withAlgorithm(tc.realm, tc.algorithm));
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
  }
  // Without any realm sub-field at all.
  std::string header =
      test::digestAuthorization("user", "secret", "GET", "/hello.txt", nonce, nc++);
  // The text removed includes the comma and space after it, so the rest of the field stays well
  // formed. The assertion makes sure something was found to erase; the count is fresh as well,
  // which leaves the missing realm as the reason for the 401.
  size_t at = header.find("realm=\"Quorvalis\", ");
  ASSERT_NE(at, std::string::npos);
  header.erase(at, std::string("realm=\"Quorvalis\", ").size());
  EXPECT_EQ(get(c, "/hello.txt", header)->status, 401);
}

TEST_F(DigestRequests, ExpiredNonceGetsAStaleChallenge) {
  test::RawClient first(server.port());
  std::string nonce = challenge(first);
  ASSERT_FALSE(nonce.empty());
  // Adopted on this connection: stays valid here after expiry.
  ASSERT_EQ(get(first, "/hello.txt",
                test::digestAuthorization("user", "secret", "GET", "/hello.txt", nonce, 1))
                ->status,
            200);

  // The register is shared by the whole process, so the lifetime is shortened just for the one
  // challenge and then put back, before other nonces are issued. The nonce keeps the 50 ms it was
  // issued with, and the 200 ms sleep outlasts them although the normal lifetime is set again.
  auto& nonces = NonceRegister::shared();
  auto saved = nonces.lifetime();
  nonces.setLifetime(std::chrono::milliseconds(50));
  test::RawClient other(server.port());
  std::string shortLived = challenge(other);
  nonces.setLifetime(saved);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // The answer is right in all but the age of its nonce, and `stale=TRUE` says so: a client can
  // answer the new challenge without asking the user for the password again.
  auto stale = get(other, "/hello.txt",
                   test::digestAuthorization("user", "secret", "GET", "/hello.txt", shortLived, 1));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 401);
  EXPECT_NE(stale->headers.get("WWW-Authenticate")->find("stale=TRUE"), std::string::npos);

  auto wrong = get(other, "/hello.txt",
                   test::digestAuthorization("user", "bad", "GET", "/hello.txt", shortLived, 2));
  EXPECT_EQ(wrong->headers.get("WWW-Authenticate")->find("stale"), std::string::npos)
      << "a wrong password is never reported as stale";
}

// Starts a second server with an empty user and password. Even an answer computed from those same
// empty values is refused, so missing credentials do not mean open access.
TEST_F(DigestRequests, NoCredentialsConfiguredRefusesEverything) {
  test::TestServer open(connectionClassOf<EchoConnection>(), dir.path() + "/root", "", "");
  test::RawClient c(open.port());
  std::string nonce = challenge(c);
  auto r = get(c, "/hello.txt", test::digestAuthorization("", "", "GET", "/hello.txt", nonce, 1));
  EXPECT_EQ(r->status, 401);
}

// Goes through a real client instead of hand-written bytes. `%20` must be decoded to find the file
// with a space in its name, HEAD reports the 11 bytes of `hello world` without sending them, and
// this connection class answers a folder with 404.
TEST_F(HttpEngine, CurlGetHeadRangesAndMissingFiles) {
  test::CurlClient curl;
  auto get = curl.request("GET", server.url("/docs/a%20b.txt"));
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "spaced");
  auto head = curl.request("HEAD", server.url("/hello.txt"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("Content-Length"), "11");
  EXPECT_EQ(head.body, "");
  auto missing = curl.request("GET", server.url("/nope.txt"));
  EXPECT_EQ(missing.status, 404);
  auto folder = curl.request("GET", server.url("/docs/"));
  EXPECT_EQ(folder.status, 404);
  EXPECT_EQ(curl.request("GET", server.url("/hello.txt")).status, 200) << "kept alive after 404";
}

TEST_F(HttpEngine, ByteRanges) {
  test::CurlClient curl;
  std::string all = dir.read("root/k.bin");
  struct Case {
    const char* range;
    long status;
    std::string contentRange;
    std::string body;
  };
  // A suffix counts from the end: `-200` starts at 1000 - 200 = 800. A single position means one
  // byte, and a suffix equal to the file's size is still a 206. A longer suffix, a reversed range,
  // another unit, or two ranges that share byte 100 is ignored, and the whole file comes with 200.
  const Case cases[] = {
      {"bytes=0-499", 206, "bytes 0-499/1000", all.substr(0, 500)},
      {"bytes=-200", 206, "bytes 800-999/1000", all.substr(800)},
      {"bytes=-1000", 206, "bytes 0-999/1000", all},
      {"bytes=900-", 206, "bytes 900-999/1000", all.substr(900)},
      {"bytes=5", 206, "bytes 5-5/1000", all.substr(5, 1)},
      {"bytes=-1001", 200, "", all},
      {"bytes=10-5", 200, "", all},
      {"items=0-9", 200, "", all},
      {"bytes=0-100,100-200", 200, "", all},
  };
  for (const auto& tc : cases) {
    auto r = curl.request("GET", server.url("/k.bin"), {std::string("Range: ") + tc.range});
    EXPECT_EQ(r.status, tc.status) << tc.range;
    EXPECT_EQ(r.headers.get("Content-Range").value_or(""), tc.contentRange) << tc.range;
    EXPECT_EQ(r.body, tc.body) << tc.range;
  }
}

// The ranges are requested with the later one first, but the parts come back in file order.
TEST_F(HttpEngine, MultipartRangesCountEveryByte) {
  test::CurlClient curl;
  std::string all = dir.read("root/k.bin");
  auto r = curl.request("GET", server.url("/k.bin"), {"Range: bytes=500-599,0-99"});
  ASSERT_EQ(r.status, 206);
  auto type = r.headers.get("Content-Type");
  ASSERT_TRUE(type);
  // 9 is the length of `boundary=`. The value is read from the reply because it cannot be known
  // beforehand.
  std::string boundary = type->substr(type->find("boundary=") + 9);
  EXPECT_EQ(boundary.size(), 36u);
  EXPECT_EQ(std::stoul(*r.headers.get("Content-Length")), r.body.size());
  // Compared byte for byte, including the CRLF in front of the first boundary and the one after
  // the last. These bytes belong to Content-Length too, so leaving one out of the count would cut
  // the body short or keep a client waiting.
  std::string expected = "\r\n--" + boundary + "\r\nContent-Range: bytes 0-99/1000\r\n\r\n" +
                         all.substr(0, 100) + "\r\n--" + boundary +
                         "\r\nContent-Range: bytes 500-599/1000\r\n\r\n" + all.substr(500, 100) +
                         "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(r.body, expected);

  auto head = curl.request("HEAD", server.url("/k.bin"), {"Range: bytes=0-9"});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.headers.get("Content-Range"), "bytes 0-9/1000");
  EXPECT_EQ(head.body, "");
}

// Uses raw requests because curl by default resolves dot segments before sending. The forms cover
// plain and percent-encoded dots, an encoded slash, an encoded zero byte and the neighbouring
// folder `root2`.
TEST_F(HttpEngine, NothingOutsideTheRootIsReachable) {
  const char* uris[] = {
      "/../secret",       "/docs/../../secret", "/%2e%2e/secret",   "/docs/%2E%2E/%2e%2e/secret",
      "/../root2/secret", "/hello.txt%00",      "/%2e%2e%2fsecret", "/docs/.."};
  for (const char* uri : uris) {
    test::RawClient c(server.port());
    // The digest is computed over the URI exactly as sent, without decoding it. The request
    // therefore passes authentication, and the 404 comes from looking up the path; a 401 would
    // prove nothing about containment.
    std::string nonce = challenge(c, uri);
    c.send(std::string("GET ") + uri + " HTTP/1.1\r\nHost: x\r\nAuthorization: " +
           test::digestAuthorization("user", "secret", "GET", uri, nonce, 1) + "\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r) << uri;
    EXPECT_EQ(r->status, 404) << uri;
    EXPECT_EQ(r->body.find("top secret"), std::string::npos) << uri;
  }
}

// Sends two bodies over one connection, first in chunks and then with a length. The second is
// understood only if the first was consumed to its very end, trailer included.
TEST_F(HttpEngine, ChunkedAndLengthBodiesReachTheHooks) {
  test::RawClient c(server.port());
  std::string nonce = challenge(c);
  std::string auth = test::digestAuthorization("user", "secret", "POST", "/echo", nonce, 1);
  // Chunks of 5 and 6 bytes join to the 11 of `hello world`. The chunk extension and the trailer
  // must not reach the body, and the coding's name is accepted with a capital letter.
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth +
         "\r\nTransfer-Encoding: Chunked\r\n\r\n"
         "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello world");

  // The method is part of the digest, so it has to change along with the request line. The nonce
  // came from a GET of another path and remains usable with the next count.
  auth = test::digestAuthorization("user", "secret", "PUT", "/echo", nonce, 2);
  c.send("PUT /echo HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth +
         "\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // The body is held back until the interim reply arrives, as the Expect field promises. Sending
  // it earlier would hide a server that never answers with 100. The final reply is read
  // separately.
  auto cont = c.readResponse(true);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  c.send("body");
  auto put = c.readResponse();
  ASSERT_TRUE(put);
  EXPECT_EQ(put->body, "body");
}

// The inner block ends the lives of both clients and so closes their sockets. The counts are
// awaited, not read once, because the server notices a new or closed connection a little later.
TEST_F(HttpEngine, ConnectionsLeaveTheRegistry) {
  {
    test::RawClient a(server.port());
    test::RawClient b(server.port());
    EXPECT_TRUE(server.waitForConnections(2));
  }
  EXPECT_TRUE(server.waitForConnections(0));

  test::RawClient live(server.port());
  ASSERT_TRUE(server.waitForConnections(1));
  server.server()->stop();
  // Read directly, without waiting: when `stop` returns, the registry must already be empty,
  // although the client is still holding its end.
  EXPECT_EQ(server.server()->numberOfHTTPConnections(), 0u);
  EXPECT_TRUE(live.waitForClose()) << "stop closes live connections";
  EXPECT_EQ(server.server()->listeningPort(), 0);
}

TEST_F(HttpEngine, AFewConnectionsShareTheFirstLoopUntilTheyClose) {
  auto total = [&] {
    size_t sum = 0;
    for (size_t n : server.server()->connectionsPerQueue()) sum += n;
    return sum;
  };
  {
    test::RawClient a(server.port());
    test::RawClient b(server.port());
    test::RawClient c(server.port());
    ASSERT_TRUE(server.waitForConnections(3));
    // An idle server: one loop (the first, unless it was busy) takes all three.
    std::vector<size_t> counts = server.server()->connectionsPerQueue();
    EXPECT_EQ(*std::max_element(counts.begin(), counts.end()), 3u);
  }
  ASSERT_TRUE(server.waitForConnections(0));
  EXPECT_EQ(total(), 0u) << "closed connections leave their loop's count";

  test::RawClient live(server.port());
  ASSERT_TRUE(server.waitForConnections(1));
  EXPECT_EQ(total(), 1u);
  server.server()->stop();
  EXPECT_EQ(total(), 0u) << "a stop forgets the connections it closes";
}

// Needs no files or credentials and therefore no fixture.
TEST(HttpServerLifecycle, SecondStartFailsAndPortInUseIsReported) {
  test::TempDir dir;
  test::TestServer first(connectionClassOf<HTTPConnection>(), dir.path());
  SocketError error;
  // A refused second start must leave the running server as it was, which the next line checks.
  EXPECT_FALSE(first.server()->start(&error)) << "already listening";
  EXPECT_TRUE(first.server()->isRunning());

  // The second server asks for the loopback address with the port the first one holds, so its
  // start fails at binding, and the description has to name that step. It then counts as not
  // running, and `stop` is still called on it to show that stopping a server that never started is
  // allowed.
  auto second = HTTPServer::create();
  second->setInterface(std::string("127.0.0.1"));
  second->setPort(first.port());
  EXPECT_FALSE(second->start(&error));
  EXPECT_NE(error.description.find("bind"), std::string::npos) << error.text();
  EXPECT_FALSE(second->isRunning());
  second->stop();
}

}  // namespace
}  // namespace qv
