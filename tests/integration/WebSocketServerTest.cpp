// The hand-over of an upgrade request from a connection to an endpoint in a
// running server, first with a plain socket, then with a real RFC 6455 client.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "Eventually.h"
#include "TestSupport.h"
#include "websocket/WebSocket.h"
#include "websocket/WebSocketUpgrade.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Takes WebSocket upgrades through a real server, from the Digest challenge to the moment the
// endpoint owns the socket and later leaves the server's list. Raw-socket tests send hand-built
// requests and frames, so they can check exact bytes; the last test runs a Node client as a
// separate process. EchoUpgradeConnection chooses the endpoint by path and EchoWebSocket echoes
// text. These process-wide counters record its opening and closing, because the server creates the
// endpoints and the tests hold no pointer to them.
std::atomic<int> gEchoOpened{0};
std::atomic<int> gEchoClosed{0};

// Each override does its own work first and then calls the base class, so the base handling still
// runs.
class EchoWebSocket : public WebSocket {
 public:
  EchoWebSocket(HTTPMessagePtr request, std::shared_ptr<TcpSocket> socket)
      : WebSocket(std::move(request), std::move(socket)) {}

 protected:
  void didOpen() override {
    ++gEchoOpened;
    WebSocket::didOpen();
  }
  void didReceiveMessage(const std::optional<std::string>& message) override {
    // An absent message is not echoed, but it is still handed to the base class.
    if (message) sendMessage(*message);
    WebSocket::didReceiveMessage(message);
  }
  void didClose() override {
    ++gEchoClosed;
    WebSocket::didClose();
  }
};

// The upgrade a server registers to answer WebSocket requests for /echo.
std::shared_ptr<WebSocketUpgrade> echoUpgrade() {
  return WebSocketUpgrade::create([](const std::string& target, HTTPMessagePtr request,
                                     std::shared_ptr<TcpSocket> socket) -> WebSocketPtr {
    if (target != "/echo") return nullptr;
    return WebSocket::create<EchoWebSocket>(std::move(request), std::move(socket));
  });
}

// A plain server with the echo upgrade registered.
struct EchoServer {
  explicit EchoServer(const std::string& root)
      : server(connectionClassOf<HTTPConnection>(), root), upgrade(echoUpgrade()) {
    server.server()->addUpgradeHandler(upgrade);
  }
  uint16_t port() const { return server.port(); }
  size_t endpoints() const { return upgrade->numberOfEndpoints(); }
  test::TestServer server;
  std::shared_ptr<WebSocketUpgrade> upgrade;
};

// Each field in extraFields must bring its own line ending, because the last one added here closes
// the head. The key is fixed, so the accept value the server must answer with is fixed too.
std::string upgradeRequest(const std::string& uri, const std::string& extraFields = "") {
  return "GET " + uri +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extraFields + "\r\n";
}

// Sends the upgrade request twice on one connection: without credentials for
// the challenge, then with them. Returns the answer to the second.
std::optional<test::RawResponse> authenticatedUpgrade(test::RawClient& client,
                                                      const std::string& uri) {
  client.send(upgradeRequest(uri));
  auto challenge = client.readResponse(true);
  // Anything but a challenge ends the attempt with no value, so callers fail on the missing answer
  // instead of reading an unrelated one.
  if (!challenge || challenge->status != 401) return std::nullopt;
  auto nonce = test::challengeNonce(challenge->headers);
  if (!nonce) return std::nullopt;
  // The credentials cover the method and this exact uri, and the count is 1 because the nonce is
  // used for the first time.
  client.send(upgradeRequest(
      uri, "Authorization: " + test::digestAuthorization("user", "secret", "GET", uri, *nonce, 1) +
               "\r\n"));
  return client.readResponse(true);
}

using test::eventually;

// Builds one final text frame as a client must send it, masked. The length goes into the low seven
// bits of the second byte, so text may be at most 125 bytes: 126 and 127 announce longer length
// fields. For "hello" the frame starts 0x81 0x85, then the four key bytes.
std::string maskedText(const std::string& text) {
  std::string frame = "\x81";
  frame.push_back(static_cast<char>(0x80 | text.size()));
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(key, 4);
  // The key repeats every four bytes: in "hello" the 'h' (0x68) becomes 0x79 with key[0], and the
  // fifth byte, 'o', uses key[0] again.
  for (size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ key[i % 4]));
  return frame;
}

class WebSocketServer : public ::testing::Test {
 protected:
  test::TempDir root_;
};

TEST_F(WebSocketServer, UpgradeWithoutCredentialsIsChallenged) {
  EchoServer server(root_.path());
  test::RawClient client(server.port());
  client.send(upgradeRequest("/echo"));
  auto response = client.readResponse(true);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 401);
  EXPECT_TRUE(response->headers.has("WWW-Authenticate"));
  EXPECT_EQ(server.endpoints(), 0u);
}

TEST_F(WebSocketServer, UpgradeWithoutAnEndpointIsNotFound) {
  struct Case {
    std::string name;
    bool registered;
    std::string uri;
  };
  const std::vector<Case> cases = {
      {"no upgrade registered", false, "/echo"},
      {"other path", true, "/other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestServer server(connectionClassOf<HTTPConnection>(), root_.path());
    auto upgrade = echoUpgrade();
    if (c.registered) server.server()->addUpgradeHandler(upgrade);
    test::RawClient client(server.port());
    auto response = authenticatedUpgrade(client, c.uri);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(upgrade->numberOfEndpoints(), 0u);
  }
}

TEST_F(WebSocketServer, EndpointTakesOverTheConnection) {
  EchoServer server(root_.path());
  test::RawClient client(server.port());
  auto response = authenticatedUpgrade(client, "/echo");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 101);
  EXPECT_EQ(response->headers.get("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(server.endpoints(), 1u);
  // The connection has given its socket away and ended.
  EXPECT_TRUE(server.server.waitForConnections(0));

  // An echo, then a ping: the endpoint answers the first and closes on the
  // second, and leaves the server's list.
  client.send(maskedText("hello") + std::string("\x89\x80\0\0\0\0", 6));
  EXPECT_EQ(client.readUntilClose(), "\x81\x05hello");
  EXPECT_TRUE(eventually([&] { return server.endpoints() == 0; }));
}

TEST_F(WebSocketServer, StoppingTheServerStopsItsEndpoints) {
  EchoServer server(root_.path());
  test::RawClient first(server.port());
  test::RawClient second(server.port());
  ASSERT_EQ(authenticatedUpgrade(first, "/echo").value_or(test::RawResponse{}).status, 101);
  ASSERT_EQ(authenticatedUpgrade(second, "/echo").value_or(test::RawResponse{}).status, 101);
  EXPECT_EQ(server.endpoints(), 2u);
  server.server.server()->stop();
  EXPECT_EQ(server.endpoints(), 0u);
  EXPECT_TRUE(first.waitForClose());
  EXPECT_TRUE(second.waitForClose());
}

// --- The real client

std::string commandOutput(const std::string& command, int* status) {
  std::string output;
  // Only standard output is captured, so callers add "2>&1" to get error messages into their
  // failure text.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    *status = -1;
    return output;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  // pclose waits for the child and returns a wait status, not an exit code. A child ended by a
  // signal is reported as -1, like a pipe that could not be opened.
  int raw = ::pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

bool haveCommand(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Single quotes keep spaces and dollar signs literal for the shell. The text must not contain a
// single quote itself, since that would end the quoting.
std::string shellQuoted(const std::string& text) {
  return "'" + text + "'";
}

TEST_F(WebSocketServer, RealClientEchoesAndIsClosedByPingAndBinary) {
  if (!haveCommand("node") || !haveCommand("npm")) GTEST_SKIP() << "node and npm are needed";

  // The client library goes into the build tree once and is reused.
  std::filesystem::path scratch =
      std::filesystem::path(QV_BINARY).parent_path() / "tests" / "websocket-client";
  if (!std::filesystem::exists(scratch / "node_modules" / "ws" / "package.json")) {
    std::filesystem::create_directories(scratch);
    int status = 0;
    std::string log = commandOutput(
        "npm install --no-audit --no-fund --prefix " + shellQuoted(scratch.string()) + " ws 2>&1",
        &status);
    ASSERT_EQ(status, 0) << log;
  }

  gEchoOpened = 0;
  gEchoClosed = 0;
  EchoServer server(root_.path());
  std::string script = std::string(QV_SOURCE_DIR) + "/tests/integration/WebSocketEchoClient.js";
  int status = 0;
  std::string output =
      commandOutput("node " + shellQuoted(script) + " " + shellQuoted(scratch.string()) + " " +
                        std::to_string(server.port()) + " user secret 2>&1",
                    &status);
  EXPECT_EQ(status, 0) << output;
  for (const char* line :
       {"open\n", "echo 0 ok\n", "echo 125 ok\n", "echo 126 ok\n", "echo 65535 ok\n",
        "echo 11 ok\n", "ping closed\n", "binary closed\n", "DONE\n"})
    EXPECT_NE(output.find(line), std::string::npos) << line << output;

  EXPECT_EQ(gEchoOpened.load(), 3);
  EXPECT_TRUE(eventually([&] { return server.endpoints() == 0; }));
  EXPECT_TRUE(eventually([&] { return gEchoClosed.load() == 3; }));
}

}  // namespace
}  // namespace qv
