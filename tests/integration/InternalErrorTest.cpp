// A fault inside the server (a handler that throws, on the connection's
// queue or on the worker pool) is answered 500, never taken for a missing
// resource, and the connection goes on serving.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "EchoConnection.h"
#include "TestSupport.h"
#include "http/HTTPConnection.h"
#include "responses/HTTPDeferredResponse.h"

namespace qv {
namespace {

// Throws at two paths, once straight from the handler lookup and once from a block handed to a
// deferred response, and passes other paths to the echo connection. The test sends four
// authenticated requests over a single raw connection and puts an ordinary path after each fault.
// The ordinary reply, 200 or 404, then shows that the connection outlived the fault and that a
// fault is told apart from a missing resource.
class FaultyConnection : public test::EchoConnection {
 public:
  using EchoConnection::EchoConnection;
  HTTPResponsePtr httpResponseForMethodURI(const std::string& method,
                                           const std::optional<std::string>& path) override {
    if (path == "/throws-here") throw std::runtime_error("handler fault");
    if (path == "/throws-on-pool") {
      return HTTPDeferredResponse::start(
          []() -> HTTPResponsePtr { throw std::runtime_error("pool fault"); }, nullptr,
          weak_from_this(), connectionQueue(), {});
    }
    return EchoConnection::httpResponseForMethodURI(method, path);
  }
};

TEST(InternalError, AnsweredFiveHundredAndTheConnectionGoesOn) {
  test::TempDir dir;
  dir.write("root/hello.txt", "hello");
  test::TestServer server(connectionClassOf<FaultyConnection>(), dir.path() + "/root");
  test::RawClient c(server.port());
  std::string nonce = test::fetchNonce(c, "GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_FALSE(nonce.empty());

  struct Case {
    const char* uri;
    int status;
  };
  const Case cases[] = {
      {"/throws-here", 500}, {"/hello.txt", 200}, {"/throws-on-pool", 500}, {"/missing", 404}};
  // The nonce is fetched once and reused, so its request counter has to rise with each request: 1,
  // 2, 3, 4.
  unsigned count = 0;
  for (const Case& item : cases) {
    SCOPED_TRACE(item.uri);
    c.send(std::string("GET ") + item.uri + " HTTP/1.1\r\nHost: x\r\nAuthorization: " +
           test::digestAuthorization("user", "secret", "GET", item.uri, nonce, ++count) +
           "\r\n\r\n");
    auto reply = c.readResponse();
    // Fatal, because without a reply there is no status to read below.
    ASSERT_TRUE(reply) << "the connection stays open";
    EXPECT_EQ(reply->status, item.status);
  }
}

}  // namespace
}  // namespace qv
