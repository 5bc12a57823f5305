/*
 * Runs an HTTPServer inside the test process and keeps the port it was given, from which url()
 * builds addresses. Construction configures and starts the server, and destruction stops it and
 * waits a bounded time for its connections to go, so that one test does not disturb the next.
 */
#include <gtest/gtest.h>

#include <thread>

#include "TestSupport.h"
#include "platform/Log.h"

namespace qv::test {

TestServer::TestServer(ConnectionClass connectionClass, const std::string& root,
                       const std::string& user, const std::string& password) {
  server_ = HTTPServer::create();
  server_->setConnectionClass(std::move(connectionClass));
  server_->setDocumentRoot(root);
  server_->setInterface(std::string("127.0.0.1"));
  // Port 0 lets the system choose, so the real number can be read only after start() has
  // succeeded.
  server_->setPort(0);
  SocketError error;
  if (!server_->start(&error)) throw std::runtime_error("server did not start: " + error.text());
  // An empty user or password skips its setter altogether.
  if (!user.empty()) server_->setUsername(user);
  if (!password.empty()) server_->setPassword(password);
  port_ = server_->listeningPort();
}

TestServer::~TestServer() {
  server_->stop();
  // Let stopped connections finish dying before the next test starts.
  for (int i = 0; i < 200 && HTTPConnection::liveCount() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string TestServer::url(const std::string& path) const {
  return (secure_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_) + path;
}

void TestServer::serveTLS(TlsIdentityPtr identity) {
  // Must be read before the move below, which empties the pointer; a null identity switches url()
  // back to http.
  secure_ = identity != nullptr;
  server_->setTlsIdentity(std::move(identity));
  server_->tlsIdentity();  // waits until the setting is stored
}

bool TestServer::waitForConnections(size_t count, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (server_->numberOfHTTPConnections() == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline, so even a zero limit checks the count once.
  return server_->numberOfHTTPConnections() == count;
}

}  // namespace qv::test
