#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/HTTPMessage.h"
#include "support/Text.h"

namespace qv {
namespace {

using namespace std::string_literals;

bool append(HTTPMessage& message, std::string_view bytes) {
  // The size goes along explicitly, so a NUL inside the bytes reaches the parser instead of ending
  // the input.
  return message.appendData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Feeds the head one line at a time, as the connection does; false as soon as
// one line is refused.
bool appendLines(HTTPMessage& message, std::string_view head) {
  while (!head.empty()) {
    auto end = head.find('\n');
    // The LF stays with its line: for "GET / HTTP/1.1\r\nHost: h\r\n" the first LF is at 15, so 16
    // bytes go first and 9 follow. A rest without LF is sent as it is, and an empty head yields
    // true without any call.
    size_t size = end == std::string_view::npos ? head.size() : end + 1;
    if (!append(message, head.substr(0, size))) return false;
    head.remove_prefix(size);
  }
  return true;
}

// The field lines mix the cases that need care: blanks and a tab around values, names in odd case,
// a name given twice and a name without a value. A change here needs the matching change in
// expectParsedHead.
const char kHead[] =
    "PROPFIND /docs/a%20b.txt?x=1&y HTTP/1.1\r\n"
    "Host: example.org\r\n"
    "content-length:   42 \r\n"
    "DEPTH:\t1\r\n"
    "Accept: text/xml\r\n"
    "accept: */*\r\n"
    "X-Empty:\r\n"
    "\r\n";

// A failing ASSERT in here returns from this helper only. The calling test goes on, so callers
// must not rely on the url being present afterwards.
void expectParsedHead(const HTTPMessage& request) {
  EXPECT_TRUE(request.isHeaderComplete());
  EXPECT_EQ(request.method(), "PROPFIND");
  EXPECT_EQ(request.version(), "HTTP/1.1");
  // Must stop here on failure, because the next lines dereference the optional.
  ASSERT_TRUE(request.url().has_value());
  EXPECT_EQ(request.url()->text, "/docs/a%20b.txt?x=1&y");
  EXPECT_EQ(request.url()->path, "/docs/a%20b.txt");
  EXPECT_EQ(request.url()->query, "x=1&y");
  EXPECT_EQ(request.headerField("Content-Length"), "42");
  EXPECT_EQ(request.headerField("CONTENT-LENGTH"), "42");
  EXPECT_EQ(request.headerField("Depth"), "1");
  // The two Accept lines differ in case but are one field; their values are joined in order of
  // arrival.
  EXPECT_EQ(request.headerField("Accept"), "text/xml, */*");
  // A field sent without a value is present and empty, which must stay distinct from the nullopt
  // of a field that was not sent.
  EXPECT_EQ(request.headerField("X-Empty"), "");
  EXPECT_EQ(request.headerField("Missing"), std::nullopt);
  EXPECT_TRUE(request.allHeaderFields().has("content-length"));
  // Six field lines give five items, since the second Accept joins the first.
  EXPECT_EQ(request.allHeaderFields().items().size(), 5u);
}

TEST(HTTPMessageTest, ParsesAHeadLineByLine) {
  auto request = HTTPMessage::emptyRequest();
  EXPECT_FALSE(request->isHeaderComplete());
  ASSERT_TRUE(appendLines(*request, kHead));
  expectParsedHead(*request);
}

// A connection reads each request into the object of the one before: nothing
// of the previous request may show through, whatever it held.
TEST(HTTPMessageTest, AClearedRequestKeepsNothingOfThePreviousOne) {
  HTTPMessage request;
  // This head has six fields against the five of kHead, and a longer Content-Length value. A
  // leftover item, or the tail of an old value, would therefore show in the checks that follow.
  ASSERT_TRUE(appendLines(request,
                          "GET /secret HTTP/1.0\r\nAuthorization: Basic dTpw\r\n"
                          "X-One: 1\r\nX-Two: 2\r\nX-Three: 3\r\nAccept: a\r\n"
                          "Content-Length: 123456789\r\n\r\n"));
  // A completed head takes no more bytes, so clear has to reset the parsing state as well as the
  // contents; otherwise the next head would be refused.
  request.clear();
  EXPECT_FALSE(request.isHeaderComplete());
  EXPECT_TRUE(request.allHeaderFields().empty());
  EXPECT_FALSE(request.url().has_value());
  ASSERT_TRUE(appendLines(request, kHead));
  expectParsedHead(request);
  EXPECT_FALSE(request.allHeaderFields().has("Authorization"));
  EXPECT_FALSE(request.allHeaderFields().has("X-Three"));

  // A copy holds the fields of the current request only.
  HeaderFields copy = request.allHeaderFields();
  EXPECT_EQ(copy.items().size(), 5u);
  EXPECT_FALSE(copy.has("X-One"));
  // The standard promises little about a moved-from object, but here the source has to end up
  // empty, with no stale item count.
  HeaderFields moved = std::move(copy);
  EXPECT_EQ(moved.items().size(), 5u);
  EXPECT_TRUE(copy.empty());

  // A response head made from a used object starts from nothing.
  request.startResponse(404);
  request.setHeaderField("Content-Length", "0");
  // The whole output is compared, so a Host or Accept left over from the request would fail here,
  // as would the old Content-Length of 42.
  EXPECT_EQ(request.messageData().string(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
}

TEST(HTTPMessageTest, FieldNamesMatchIgnoringAsciiCaseOnly) {
  EXPECT_TRUE(equalsIgnoringCase("Content-Type", "cONTENT-tYPE"));
  EXPECT_TRUE(equalsIgnoringCase("", ""));
  EXPECT_FALSE(equalsIgnoringCase("Content-Type", "Content-Typ"));
  // Bytes that differ by the case bit without being letters stay different.
  EXPECT_FALSE(equalsIgnoringCase("[", "{"));
  EXPECT_FALSE(equalsIgnoringCase("@", "`"));
  // In Latin-1 these two bytes are the upper and lower case of one letter, also 0x20 apart.
  // Folding must stop at A to Z and not depend on a locale.
  EXPECT_FALSE(equalsIgnoringCase("\xC4", "\xE4"));
  HeaderFields fields;
  fields.set("ETag", "\"a\"");
  fields.append("WWW-Authenticate", "Digest");
  fields.append("www-authenticate", "Basic");
  // Both values went in under different spellings of the name, and one remove in a third spelling
  // takes them away together, leaving just ETag.
  fields.remove("www-AUTHENTICATE");
  EXPECT_EQ(fields.items().size(), 1u);
  EXPECT_EQ(fields.get("etag"), "\"a\"");
  fields.add("X-List", "1");
  fields.add("x-list", "2");
  // Adding to a name that is already there extends its value with a comma and a space, whatever
  // the case of the name.
  EXPECT_EQ(fields.get("X-LIST"), "1, 2");
}

TEST(HTTPMessageTest, AnySplitOfTheBytesGivesTheSameHead) {
  const std::string_view head = kHead;
  // Small chunks of varying size put the cuts in many places: inside names and values, and between
  // a CR and its LF.
  for (size_t chunk = 1; chunk <= 7; ++chunk) {
    SCOPED_TRACE(chunk);
    auto request = HTTPMessage::emptyRequest();
    for (size_t i = 0; i < head.size(); i += chunk) {
      ASSERT_TRUE(append(*request, head.substr(i, chunk)));
      // The head may become complete with the chunk that holds its last byte and no sooner. kHead
      // has 136 bytes: with chunks of 7, the one at 126 ends at 133 and leaves it open, while the
      // one at 133 reaches past the end and completes it.
      EXPECT_EQ(request->isHeaderComplete(), i + chunk >= head.size());
    }
    expectParsedHead(*request);
  }
  auto whole = HTTPMessage::emptyRequest();
  ASSERT_TRUE(append(*whole, head));
  expectParsedHead(*whole);
}

TEST(HTTPMessageTest, AcceptedHeads) {
  struct Case {
    const char* name;
    std::string head;
    const char* method;
    const char* target;
    const char* version;
  };
  // Empty lines ahead of the request line are skipped and do not end the head. Method and target
  // come back exactly as sent, without change of case, and a version needs one digit on either
  // side of the dot, not a particular number.
  const Case cases[] = {
      {"leading empty lines", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", "GET", "/", "HTTP/1.1"},
      {"lower-case method kept", "get /x HTTP/1.0\r\n\r\n", "get", "/x", "HTTP/1.0"},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS", "*", "HTTP/1.1"},
      {"absolute form", "GET http://h:1/p?q HTTP/1.1\r\n\r\n", "GET", "http://h:1/p?q", "HTTP/1.1"},
      {"other version digits", "GET / HTTP/2.0\r\n\r\n", "GET", "/", "HTTP/2.0"},
      {"token method", "X-MY_METHOD! / HTTP/1.1\r\n\r\n", "X-MY_METHOD!", "/", "HTTP/1.1"},
      {"obs-text in a value", "GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n", "GET", "/", "HTTP/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = HTTPMessage::emptyRequest();
    ASSERT_TRUE(appendLines(*request, c.head));
    EXPECT_TRUE(request->isHeaderComplete());
    EXPECT_EQ(request->method(), c.method);
    ASSERT_TRUE(request->url().has_value());
    EXPECT_EQ(request->url()->text, c.target);
    EXPECT_EQ(request->version(), c.version);
  }
}

// A target is taken as written or not at all: cut at a "#" or read with its
// odd bytes escaped, it could name another item than the client meant.
TEST(HTTPMessageTest, RequestTargetsAreTakenOnlyAsWritten) {
  struct Case {
    std::string line;
    bool accepted;
  };
  // The form of the target depends on the method: "*" goes with OPTIONS, host and port with
  // CONNECT, and CONNECT takes no path. Bytes outside ASCII pass when escaped, as in "%C3%A9", but
  // not raw, and a "%" needs two hex digits after it, so "/100%" is refused.
  const Case cases[] = {
      {"DELETE /fragtest/ HTTP/1.1", true},
      {"PUT /caf%C3%A9/~a!$&'()*+,;=:@.txt HTTP/1.1", true},
      {"GET /a%25b?x=%2F&y=/ HTTP/1.1", true},
      {"GET http://host:8080/a HTTP/1.1", true},
      {"OPTIONS * HTTP/1.1", true},
      {"CONNECT example.org:443 HTTP/1.1", true},
      {"DELETE /fragtest/#frag HTTP/1.1", false},
      {"MOVE /a#b HTTP/1.1", false},
      {"GET /a?b#c HTTP/1.1", false},
      {"GET /a%zz\"{} HTTP/1.1", false},
      {"GET /caf\xC3\xA9 HTTP/1.1", false},
      {"GET /100% HTTP/1.1", false},
      {"GET /a\x7f HTTP/1.1", false},
      {"GET /a\x1b[0m HTTP/1.1", false},
      {"GET a/b HTTP/1.1", false},
      {"GET * HTTP/1.1", false},
      {"OPTIONS example.org:443 HTTP/1.1", false},
      {"CONNECT /x HTTP/1.1", false},
  };
  for (const auto& c : cases) {
    // Some lines hold control or non-ASCII bytes; PrintToString escapes them, so that they do not
    // garble the test log.
    SCOPED_TRACE(testing::PrintToString(c.line));
    auto request = HTTPMessage::emptyRequest();
    EXPECT_EQ(append(*request, c.line + "\r\n\r\n"), c.accepted);
    EXPECT_EQ(request->isHeaderComplete(), c.accepted);
  }
}

TEST(HTTPMessageTest, FieldLinesAsTrailersAreChecked) {
  struct Case {
    std::string line;  // without its CRLF
    bool valid;
  };
  // Blanks may surround a value, but none may stand before the colon or at the start of the line,
  // where they would mean folding. The NUL case passes its length of 6, because a plain literal
  // would end at the NUL and become "X: a", which is valid.
  const Case cases[] = {
      {"X-Checksum: abc", true},
      {"X-Checksum:abc", true},
      {"X-Empty:", true},
      {"X-Blanks: \t a b \t", true},
      {"X-Obs: caf\xC3\xA9", true},
      {"garbage", false},
      {"", false},
      {": no name", false},
      {"X-Checksum : abc", false},
      {" folded: value", false},
      {"\tfolded", false},
      {"X/Y: z", false},
      {"X: a\rb", false},
      {"X: a\nb", false},
      {std::string("X: a\0b", 6), false},
      {"X: a\x7f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    EXPECT_EQ(HTTPMessage::isFieldLine(c.line), c.valid);
  }
}

TEST(HTTPMessageTest, RefusedHeads) {
  struct Case {
    const char* name;
    std::string head;
  };
  // Rows with a NUL need the s suffix: as a plain literal the head would end at the NUL and look
  // like an unfinished line. The "z" after \x01 and \x7f matters too, since a hex digit such as
  // "b" there would become part of the escape.
  const Case cases[] = {
      {"bare LF ends the request line", "GET / HTTP/1.1\n\r\n"},
      {"bare LF ends a field line", "GET / HTTP/1.1\r\nHost: h\n\r\n"},
      {"bare LF as the empty line", "GET / HTTP/1.1\r\nHost: h\r\n\n"},
      {"bare CR inside the request line", "GET /a\rb HTTP/1.1\r\n\r\n"},
      {"bare CR inside a value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n"},
      {"CR CR LF", "GET / HTTP/1.1\r\r\n\r\n"},
      {"NUL in the request line", "GET /\0 HTTP/1.1\r\n\r\n"s},
      {"NUL in a value", "GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s},
      {"control byte in a value", "GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n"},
      {"DEL in a value", "GET / HTTP/1.1\r\nX: a\x7fz\r\n\r\n"},
      {"no version", "GET /\r\n\r\n"},
      {"only a method", "GET\r\n\r\n"},
      {"two spaces after the method", "GET  / HTTP/1.1\r\n\r\n"},
      {"space inside the target", "GET /a b HTTP/1.1\r\n\r\n"},
      {"trailing space", "GET / HTTP/1.1 \r\n\r\n"},
      {"leading space", " GET / HTTP/1.1\r\n\r\n"},
      {"tab as separator", "GET\t/ HTTP/1.1\r\n\r\n"},
      {"tab in the target", "GET /a\tb HTTP/1.1\r\n\r\n"},
      {"lower-case version", "GET / http/1.1\r\n\r\n"},
      {"version with two digits", "GET / HTTP/1.10\r\n\r\n"},
      {"version without minor", "GET / HTTP/1\r\n\r\n"},
      {"method not a token", "GE(T / HTTP/1.1\r\n\r\n"},
      {"field without colon", "GET / HTTP/1.1\r\nHost example.org\r\n\r\n"},
      {"space before colon", "GET / HTTP/1.1\r\nHost : example.org\r\n\r\n"},
      {"empty field name", "GET / HTTP/1.1\r\n: value\r\n\r\n"},
      {"field name not a token", "GET / HTTP/1.1\r\nHo/st: h\r\n\r\n"},
      {"obsolete line folding", "GET / HTTP/1.1\r\nX: a\r\n  b\r\n\r\n"},
      {"folding with a tab", "GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One line at a time, and the whole head at once.
    auto byLine = HTTPMessage::emptyRequest();
    // Stops at the first refused line, so this shows that some line is refused, not which one.
    EXPECT_FALSE(appendLines(*byLine, c.head));
    EXPECT_FALSE(byLine->isHeaderComplete());
    auto whole = HTTPMessage::emptyRequest();
    EXPECT_FALSE(append(*whole, c.head));
    EXPECT_FALSE(whole->isHeaderComplete());
    // A refused message stays refused, even for bytes that would be fine.
    EXPECT_FALSE(append(*whole, "\r\n"));
  }
}

TEST(HTTPMessageTest, NothingIsAcceptedAfterTheHead) {
  auto request = HTTPMessage::emptyRequest();
  ASSERT_TRUE(append(*request, "GET / HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(append(*request, "X: y\r\n"));
  // Once the head is complete even zero bytes are refused, whereas an empty append in the middle
  // of a head is accepted.
  EXPECT_FALSE(append(*request, ""));

  auto sameBuffer = HTTPMessage::emptyRequest();
  // The head itself is fine; the four bytes behind it make the whole call fail. A caller has to
  // cut its input at the end of the head and keep the body for itself.
  EXPECT_FALSE(append(*sameBuffer, "GET / HTTP/1.1\r\n\r\nbody"));
}

TEST(HTTPMessageTest, PartialLinesAreBuffered) {
  auto request = HTTPMessage::emptyRequest();
  ASSERT_TRUE(append(*request, "GET / HT"));
  // The piece ends between CR and LF. The CR must wait for the next piece and not be taken for a
  // bare one.
  ASSERT_TRUE(append(*request, "TP/1.1\r"));
  ASSERT_TRUE(append(*request, "\nHost: a"));
  ASSERT_TRUE(append(*request, ""));
  EXPECT_FALSE(request->isHeaderComplete());
  ASSERT_TRUE(append(*request, "b\r\n\r"));
  // Three of the four bytes that end the head are here; without the last LF it is still open.
  EXPECT_FALSE(request->isHeaderComplete());
  ASSERT_TRUE(append(*request, "\n"));
  EXPECT_TRUE(request->isHeaderComplete());
  EXPECT_EQ(request->headerField("host"), "ab");
}

TEST(HTTPMessageTest, ResponseWithoutFieldsIsStatusLineAndEmptyLine) {
  auto response = HTTPMessage::response(404, std::nullopt, "HTTP/1.1");
  EXPECT_EQ(response->statusCode(), 404);
  // Without a given phrase the one for the code is used, and no field such as Content-Length is
  // added unasked.
  EXPECT_EQ(response->messageData().string(), "HTTP/1.1 404 Not Found\r\n\r\n");
}

TEST(HTTPMessageTest, ResponseSerialisation) {
  auto response = HTTPMessage::response(207, std::nullopt, "HTTP/1.1");
  response->setHeaderField("Content-Length", "10");
  response->setHeaderField("Content-Type", "text/xml");
  // Setting a name again replaces the value in place: the field keeps its first position and its
  // first spelling, as the output below shows.
  response->setHeaderField("content-length", "20");
  EXPECT_EQ(response->headerField("Content-Length"), "20");
  EXPECT_EQ(response->allHeaderFields().items().size(), 2u);
  EXPECT_EQ(response->messageData().string(),
            "HTTP/1.1 207 Multi-Status\r\nContent-Length: 20\r\nContent-Type: text/xml\r\n\r\n");

  // Attaching a body leaves the fields alone. Content-Length still says 20 with a body of 10
  // bytes, so whoever sets the body must also set the length.
  response->setBody(Data::fromString(std::string_view("0123456789")));
  EXPECT_EQ(response->messageData().string(),
            "HTTP/1.1 207 Multi-Status\r\nContent-Length: 20\r\nContent-Type: text/xml\r\n\r\n"
            "0123456789");
}

TEST(HTTPMessageTest, ResponseWithItsOwnReasonPhrase) {
  auto response = HTTPMessage::response(101, "Web Socket Protocol Handshake", "HTTP/1.1");
  response->setHeaderField("Upgrade", "WebSocket");
  // A phrase that is passed in goes out unchanged instead of the one looked up for the code.
  EXPECT_EQ(response->messageData().string(),
            "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: WebSocket\r\n\r\n");
}

TEST(HTTPMessageTest, ResponseRefusesAppendedBytes) {
  auto response = HTTPMessage::response(200, std::nullopt, "HTTP/1.1");
  // The bytes would make a valid request head; they are refused because the object is a response.
  EXPECT_FALSE(append(*response, "GET / HTTP/1.1\r\n\r\n"));
}

TEST(HTTPMessageTest, RequestBuiltFromItsParts) {
  auto request = HTTPMessage::request("LOCK", "/a?b", "HTTP/1.1");
  EXPECT_TRUE(request->isHeaderComplete());
  EXPECT_EQ(request->method(), "LOCK");
  ASSERT_TRUE(request->url().has_value());
  EXPECT_EQ(request->url()->query, "b");
  request->setHeaderField("Depth", "0");
  // The target is written back as it was given, with its query, although url splits the two.
  EXPECT_EQ(request->messageData().string(), "LOCK /a?b HTTP/1.1\r\nDepth: 0\r\n\r\n");
}

TEST(HTTPMessageTest, ReasonPhrases) {
  struct Case {
    int64_t code;
    const char* phrase;
  };
  // The last two rows show that a code outside the table, even a negative one, still gets a
  // phrase, so a status line can be written for it.
  const Case cases[] = {
      {100, "Continue"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {301, "Moved Permanently"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {409, "Conflict"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
      {299, "Unknown"},
      {-1, "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Compares the characters; EXPECT_EQ on two char pointers would compare addresses.
    EXPECT_STREQ(HTTPMessage::reasonPhrase(c.code), c.phrase);
  }
}

}  // namespace
}  // namespace qv
