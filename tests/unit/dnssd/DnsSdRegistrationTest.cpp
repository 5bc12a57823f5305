/*
 * Tests how a DNS-SD registration behaves when no Avahi daemon can be reached. The fixture points
 * the system bus at a path that does not exist, and its delegate records what the registration
 * reports. Calls that act on a registration go through performBonjourBlock, since publish()
 * insists on the DNS-SD thread.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/dnssd/DnsSdRegistration.h"
#include "platform/dnssd/DnsSdThread.h"

namespace qv {
namespace {

// Without a bus to reach there is no daemon: every publication must fail
// softly, with Avahi's reason, and leave nothing behind.
class DnsSdRegistrationWithoutDaemon : public ::testing::Test {
 protected:
  // The address is set before the thread is started, so that work done there finds the unreachable
  // bus.
  void SetUp() override {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qv-test-no-bus", 1);
    DnsSdThread::startBonjourThreadIfNeeded();
  }

  // The delegate captures the fixture and writes to its fields, so a registration must not report
  // after the fixture is gone.
  std::shared_ptr<DnsSdRegistration> makeRegistration(const std::string& name) {
    auto r = DnsSdRegistration::create("local.", "_http._tcp.", name, 8080);
    r->setDelegate({[this](DnsSdRegistration&) { published_++; },
                    [this](DnsSdRegistration& reg, const std::string& reason) {
                      failures_.push_back(reason);
                      failedName_ = reg.name();
                    }});
    return r;
  }

  int published_ = 0;
  std::vector<std::string> failures_;
  std::string failedName_;
};

TEST_F(DnsSdRegistrationWithoutDaemon, PublishReportsAvahisReasonOnce) {
  auto r = makeRegistration("Quorvalis");
  DnsSdThread::performBonjourBlock([&] {
    r->publish();
    // A second publish of a live registration does not start over.
    r->publish();
    // TXT data is a length byte followed by that many characters: 4, then a=12.
    r->setTXTRecordData(std::vector<uint8_t>{4, 'a', '=', '1', '2'});
  });
  DnsSdThread::performBonjourBlock([&] { r->stop(); });
  EXPECT_EQ(published_, 0);
  // Exactly one entry shows that neither the second publish, the TXT change nor the stop produced
  // another report.
  EXPECT_EQ(failures_, (std::vector<std::string>{"Daemon not running"}));
  EXPECT_EQ(failedName_, "Quorvalis");
  EXPECT_EQ(r->domain(), "local.");
  EXPECT_EQ(r->type(), "_http._tcp.");
  EXPECT_EQ(r->port(), 8080);
}

TEST_F(DnsSdRegistrationWithoutDaemon, PublishAfterStopReportsAgain) {
  auto r = makeRegistration("Quorvalis");
  // stop() ends the attempt, so each round's publish starts afresh and fails once, giving two
  // failures.
  for (int round = 0; round < 2; ++round) {
    DnsSdThread::performBonjourBlock([&] {
      r->publish();
      r->stop();
    });
  }
  EXPECT_EQ(failures_.size(), 2u);
}

TEST_F(DnsSdRegistrationWithoutDaemon, EmptyNameStaysEmptyUntilTheDaemonNamesTheHost) {
  auto r = makeRegistration("");
  DnsSdThread::performBonjourBlock([&] { r->publish(); });
  // Starts with a different text, so the check proves that the block ran and copied the name.
  std::string name = "unset";
  DnsSdThread::performBonjourBlock([&] { name = r->name(); });
  EXPECT_EQ(name, "");
  // Dropped while still trying to reach the daemon: the destructor withdraws.
  r.reset();
}

// The last reference goes away inside the block, so the destructor runs on the DNS-SD thread. If
// it waited there for a block queued to the same thread, it would wait forever.
TEST_F(DnsSdRegistrationWithoutDaemon, DroppedFromTheDnsSdThreadItselfDoesNotDeadlock) {
  auto r = makeRegistration("Quorvalis");
  DnsSdThread::performBonjourBlock([&] {
    r->publish();
    r.reset();
  });
  EXPECT_EQ(r, nullptr);
}

using DnsSdRegistrationDeathTest = DnsSdRegistrationWithoutDaemon;

TEST_F(DnsSdRegistrationDeathTest, PublishOffTheDnsSdThreadStopsTheProgram) {
  // The threadsafe style runs the test program anew for the dying statement. A plain fork would
  // copy only the calling thread, and the DNS-SD thread is already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto r = makeRegistration("Quorvalis");
  EXPECT_DEATH(r->publish(), "Executed on incorrect thread");
}

}  // namespace
}  // namespace qv
