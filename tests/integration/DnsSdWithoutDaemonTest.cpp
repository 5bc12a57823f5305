// A server whose DNS-SD publication cannot reach any daemon: it must start,
// serve and stop as if advertisement were not there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "http/HTTPServer.h"

namespace qv {
namespace {

class DnsSdWithoutDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bus library keeps the first bus address it sees for the life of
    // the process, so these cannot share a process with the daemon tests.
    if (::getenv("QV_TEST_DNSSD_BUS") != nullptr) GTEST_SKIP() << "a daemon is configured";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qv-test-no-bus", 1);
    server_ = HTTPServer::create();
    server_->setInterface("127.0.0.1");
    server_->setPort(0);
    server_->setName("Quorvalis");
  }

  std::shared_ptr<HTTPServer> server_;
};

bool acceptsConnection(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST_F(DnsSdWithoutDaemon, ServerStartsListensAndStops) {
  server_->setType("_http._tcp.");
  server_->setTXTRecordDictionary(TxtRecordMap{{"path", "/"}});
  ASSERT_TRUE(server_->start());
  EXPECT_TRUE(server_->isRunning());
  EXPECT_TRUE(acceptsConnection(server_->listeningPort()));
  // The registration stays until withdrawn, waiting for a daemon.
  EXPECT_EQ(server_->publishedName(), "Quorvalis");
  // A live TXT change with no daemon is kept for later, not an error.
  server_->setTXTRecordDictionary(TxtRecordMap{{"path", "/dav"}});
  EXPECT_EQ(server_->TXTRecordDictionary(), (TxtRecordMap{{"path", "/dav"}}));

  server_->stop();
  EXPECT_FALSE(server_->isRunning());
  EXPECT_EQ(server_->publishedName(), std::nullopt);
  // Published again on a new start; the DNS-SD thread is reused.
  ASSERT_TRUE(server_->start());
  EXPECT_EQ(server_->publishedName(), "Quorvalis");
}

TEST_F(DnsSdWithoutDaemon, WithoutATypeNothingIsPublished) {
  ASSERT_TRUE(server_->start());
  EXPECT_EQ(server_->publishedName(), std::nullopt);
  server_->stop();
  EXPECT_EQ(server_->publishedName(), std::nullopt);
}

TEST_F(DnsSdWithoutDaemon, FailedStartPublishesNothing) {
  // Hold a port so that the server cannot bind it.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);

  server_->setType("_http._tcp.");
  server_->setPort(ntohs(addr.sin_port));
  EXPECT_FALSE(server_->start());
  EXPECT_EQ(server_->publishedName(), std::nullopt);
  ::close(holder);
}

TEST_F(DnsSdWithoutDaemon, RefusedSecondStartKeepsTheAdvertisement) {
  server_->setType("_http._tcp.");
  ASSERT_TRUE(server_->start());
  EXPECT_FALSE(server_->start());
  EXPECT_EQ(server_->publishedName(), "Quorvalis");
}

TEST_F(DnsSdWithoutDaemon, DestroyingAnAdvertisedServerWithdrawsWithoutHanging) {
  server_->setType("_http._tcp.");
  ASSERT_TRUE(server_->start());
  std::weak_ptr<HTTPServer> weak = server_;
  server_.reset();
  EXPECT_TRUE(weak.expired());
}

using DnsSdWithoutDaemonDeathTest = DnsSdWithoutDaemon;

TEST_F(DnsSdWithoutDaemonDeathTest, PublishingOffTheServerQueueStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  server_->setType("_http._tcp.");
  EXPECT_DEATH(server_->publishBonjour(), "Must be on serverQueue");
  EXPECT_DEATH(server_->unpublishBonjour(), "Must be on serverQueue");
}

}  // namespace
}  // namespace qv
