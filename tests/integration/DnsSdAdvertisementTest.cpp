// Advertisement through a real avahi-daemon. The daemon runs in a network
// namespace of its own with a private bus, set up by
// tests/clients/dnssd_avahi.sh, which passes the bus address in
// QV_TEST_DNSSD_BUS; without it these tests skip.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/HTTPServer.h"

namespace qv {
namespace {

// Starts servers in this process and checks what a separate avahi-browse run reports about them.
// Each poll runs the tool once, parses its lines into a fresh list of services and hands that list
// to the test's condition, until it holds or the attempts run out. Assertions on publishedName()
// look at the server's own view, and those on the browsed list at the daemon's, which follows with
// a delay. The fixture sets the bus address before a server is made and stops all servers
// afterwards, so that names do not carry over into the next test.
struct BrowsedService {
  std::string name;
  uint16_t port = 0;
  std::set<std::string> txt;
};

// avahi-browse escapes a name's special bytes as "\DDD" (decimal) or "\c".
std::string unescapeName(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A decimal escape needs three digits after the backslash: "Quorvalis\032\0352" becomes
    // "Quorvalis #2", 32 being the space and 35 the number sign, and the final 2 stays a plain
    // character.
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3)));
      i += 3;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      // Any other escaped character stands for itself. A lone backslash at the end of the name has
      // nothing to escape and is copied by the branch below.
      out += s[++i];
    } else {
      out += s[i];
    }
  }
  return out;
}

// Collects what stands between pairs of double quotes, so "path=/dav" "txtvers=1" gives two
// strings. An empty field gives an empty set, and an unpaired last quote ends the scan. Being a
// set, the result compares equal whatever order the strings were reported in.
std::set<std::string> parseTxt(const std::string& field) {
  std::set<std::string> strings;
  size_t pos = 0;
  while ((pos = field.find('"', pos)) != std::string::npos) {
    size_t end = field.find('"', pos + 1);
    if (end == std::string::npos) break;
    strings.insert(field.substr(pos + 1, end - pos - 1));
    pos = end + 1;
  }
  return strings;
}

// One resolved service of `type` per name, as the daemon reports it now.
std::vector<BrowsedService> browse(const std::string& type = "_http._tcp") {
  std::vector<BrowsedService> services;
  FILE* pipe = ::popen(("avahi-browse -rpt " + type + " 2>/dev/null").c_str(), "r");
  // Looks to the caller like a browse that found nothing; browseUntil simply tries again.
  if (pipe == nullptr) return services;
  char line[4096];
  while (::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // =;interface;protocol;name;type;domain;host;address;port;txt
    std::vector<std::string> fields;
    size_t start = 0;
    // Only the first nine separators are cut. What follows is the TXT field and is kept whole,
    // since its strings may contain semicolons themselves.
    for (int i = 0; i < 9; ++i) {
      size_t semi = text.find(';', start);
      if (semi == std::string::npos) break;
      fields.push_back(text.substr(start, semi - start));
      start = semi + 1;
    }
    // Only "=" lines describe a resolved service. The check comes before the port is converted,
    // because std::stoi throws on text that is no number.
    if (fields.size() < 9 || fields[0] != "=") continue;
    BrowsedService s{unescapeName(fields[3]), static_cast<uint16_t>(std::stoi(fields[8])),
                     parseTxt(text.substr(start))};
    // The same service can be resolved once per interface and protocol; the first line for a name
    // wins.
    bool known = std::any_of(services.begin(), services.end(),
                             [&](const BrowsedService& o) { return o.name == s.name; });
    if (!known) services.push_back(std::move(s));
  }
  ::pclose(pipe);
  return services;
}

std::optional<BrowsedService> find(const std::vector<BrowsedService>& services,
                                   const std::string& name) {
  for (const auto& s : services) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

bool has(const std::vector<BrowsedService>& services, const std::string& name) {
  return find(services, name).has_value();
}

// Browses until the condition holds, a bounded number of times; the daemon
// announces and withdraws within about a second.
bool browseUntil(const std::function<bool(const std::vector<BrowsedService>&)>& condition,
                 const std::string& type = "_http._tcp") {
  // Forty pauses of 250 ms make ten seconds of waiting, plus the time the browse runs take.
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (condition(browse(type))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

class DnsSdWithDaemon : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running. The variable set below is also inherited by the
  // avahi-browse child, so server and browser talk to the same bus.
  void SetUp() override {
    const char* bus = ::getenv("QV_TEST_DNSSD_BUS");
    if (bus == nullptr) GTEST_SKIP() << "needs an avahi-daemon: run tests/clients/dnssd_avahi.sh";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus, 1);
  }

  // Runs also after a failed ASSERT has left the test early. Servers that a test has already
  // stopped are stopped a second time here.
  void TearDown() override {
    for (auto& s : servers_) s->stop();
  }

  // Returns a configured server that is not started, so a test can still set TXT records or
  // companion types. Port 0 lets the system pick a free one, and without a name the setting is
  // left untouched.
  std::shared_ptr<HTTPServer> makeServer(const std::optional<std::string>& name,
                                         std::optional<std::string> type = "_http._tcp.") {
    auto server = HTTPServer::create();
    server->setInterface("127.0.0.1");
    server->setPort(0);
    server->setType(std::move(type));
    if (name) server->setName(*name);
    servers_.push_back(server);
    return server;
  }

  std::shared_ptr<HTTPServer> startServer(const std::string& name) {
    auto server = makeServer(name);
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_TRUE(server->start());
    return server;
  }

  std::vector<std::shared_ptr<HTTPServer>> servers_;
};

TEST_F(DnsSdWithDaemon, AdvertisesTheListeningPortAndWithdrawsOnStop) {
  auto server = startServer("qv-lifecycle");
  const uint16_t port = server->listeningPort();
  ASSERT_NE(port, 0);
  // The setting stays 0 as requested; only listeningPort() tells the port actually bound.
  EXPECT_EQ(server->port(), 0);
  EXPECT_TRUE(browseUntil([&](const auto& services) {
    auto s = find(services, "qv-lifecycle");
    return s && s->port == port;
  }));
  EXPECT_EQ(server->publishedName(), "qv-lifecycle");

  server->stop();
  // The server's own view changes at once, while the daemon's has to be polled for.
  EXPECT_EQ(server->publishedName(), std::nullopt);
  EXPECT_TRUE(browseUntil([](const auto& services) { return !has(services, "qv-lifecycle"); }));

  // Started again: a new registration on the new port.
  ASSERT_TRUE(server->start());
  // Read afresh, as the system may pick another port. Matching on it tells the new registration
  // from a leftover of the old one.
  const uint16_t again = server->listeningPort();
  EXPECT_TRUE(browseUntil([&](const auto& services) {
    auto s = find(services, "qv-lifecycle");
    return s && s->port == again;
  }));
}

TEST_F(DnsSdWithDaemon, TwoServersWithTheSameNameAreBothAdvertised) {
  auto first = startServer("Quorvalis");
  auto second = startServer("Quorvalis");
  // Read without polling: the name clash must be settled by the time start() has returned.
  const auto firstName = first->publishedName();
  const auto secondName = second->publishedName();
  ASSERT_TRUE(firstName && secondName);
  EXPECT_EQ(*firstName, "Quorvalis");
  EXPECT_EQ(*secondName, "Quorvalis #2");
  // The setting keeps the name asked for; only the registration changed.
  EXPECT_EQ(second->name(), "Quorvalis");

  EXPECT_TRUE(browseUntil([&](const auto& services) {
    auto a = find(services, *firstName);
    auto b = find(services, *secondName);
    // The ports show that each name leads to its own server.
    return a && b && a->port == first->listeningPort() && b->port == second->listeningPort();
  }));

  // Once the first is withdrawn the second keeps its alternative name.
  first->stop();
  EXPECT_TRUE(browseUntil([&](const auto& services) {
    return !has(services, "Quorvalis") && has(services, "Quorvalis #2");
  }));
  EXPECT_EQ(second->publishedName(), "Quorvalis #2");
}

TEST_F(DnsSdWithDaemon, CompanionTypesShareThePortTheNameAndTheWithdrawal) {
  auto first = makeServer("qv-pair");
  auto second = makeServer("qv-pair");
  for (auto& server : {first, second}) {
    server->setTXTRecordDictionary(TxtRecordMap{{"txtvers", "1"}});
    server->setCompanionTypes({{"_webdav._tcp.", TxtRecordMap{{"path", "/"}}}});
    ASSERT_TRUE(server->start());
  }
  // The second server's name clashes: both of its types take the same
  // alternative name, each type with its own TXT record.
  EXPECT_EQ(second->publishedName(), "qv-pair #2");
  // Each server is browsed under both types. The sets are compared whole, so a TXT string that
  // strayed from one type to the other would fail the test.
  for (auto& [server, name] : {std::pair{first, "qv-pair"}, std::pair{second, "qv-pair #2"}}) {
    const uint16_t port = server->listeningPort();
    EXPECT_TRUE(browseUntil(
        [&](const auto& services) {
          auto s = find(services, name);
          return s && s->port == port && s->txt == std::set<std::string>{"path=/"};
        },
        "_webdav._tcp"))
        << name;
    EXPECT_TRUE(browseUntil([&](const auto& services) {
      auto s = find(services, name);
      return s && s->port == port && s->txt == std::set<std::string>{"txtvers=1"};
    })) << name;
  }

  // Withdrawn together.
  first->stop();
  // The second server's companion entry must survive the first one's withdrawal.
  EXPECT_TRUE(browseUntil(
      [](const auto& services) { return !has(services, "qv-pair") && has(services, "qv-pair #2"); },
      "_webdav._tcp"));
  EXPECT_TRUE(browseUntil([](const auto& services) { return !has(services, "qv-pair"); }));
}

TEST_F(DnsSdWithDaemon, TxtRecordChangesGoLiveWithoutANewPublication) {
  auto server = makeServer("qv-txt");
  // Set before publication: published with the service.
  server->setTXTRecordDictionary(TxtRecordMap{{"path", "/"}});
  ASSERT_TRUE(server->start());
  EXPECT_TRUE(browseUntil([](const auto& services) {
    auto s = find(services, "qv-txt");
    return s && s->txt == std::set<std::string>{"path=/"};
  }));

  // Replaces the whole record: the old "path=/" must be gone, not merely joined by the new
  // strings.
  server->setTXTRecordDictionary(TxtRecordMap{{"path", "/dav"}, {"txtvers", "1"}});
  EXPECT_TRUE(browseUntil([](const auto& services) {
    auto s = find(services, "qv-txt");
    return s && s->txt == std::set<std::string>{"path=/dav", "txtvers=1"};
  }));

  // Absent: the live record becomes empty.
  server->setTXTRecordDictionary(std::nullopt);
  EXPECT_TRUE(browseUntil([](const auto& services) {
    auto s = find(services, "qv-txt");
    // The service itself must still be listed; only its strings disappear.
    return s && s->txt.empty();
  }));
  EXPECT_EQ(server->publishedName(), "qv-txt");
}

TEST_F(DnsSdWithDaemon, RenamingTakesEffectOnlyWhenRepublished) {
  auto server = startServer("qv-before");
  ASSERT_TRUE(browseUntil([](const auto& services) { return has(services, "qv-before"); }));

  server->setName("qv-after");
  EXPECT_EQ(server->name(), "qv-after");
  // The new name is only a setting so far; the registration keeps the old one.
  EXPECT_EQ(server->publishedName(), "qv-before");

  server->republishBonjour();
  // Both halves must hold in the same listing, so the old name has to be withdrawn as well as the
  // new one announced.
  EXPECT_TRUE(browseUntil([](const auto& services) {
    return has(services, "qv-after") && !has(services, "qv-before");
  }));
  EXPECT_EQ(server->publishedName(), "qv-after");
}

TEST_F(DnsSdWithDaemon, EmptyNameTakesTheHostName) {
  auto server = makeServer(std::nullopt);
  ASSERT_TRUE(server->start());
  const uint16_t port = server->listeningPort();
  std::string name;
  // The name is not known in advance, so the service is recognised by its port. The name found is
  // kept for the comparison with publishedName() below.
  EXPECT_TRUE(browseUntil([&](const auto& services) {
    for (const auto& s : services) {
      if (s.port == port) name = s.name;
    }
    return !name.empty();
  }));
  EXPECT_EQ(server->publishedName(), name);
}

TEST_F(DnsSdWithDaemon, WithoutATypeNothingIsAdvertised) {
  // The absent type is passed explicitly, since the helper's default would advertise the server.
  auto untyped = makeServer("qv-untyped", std::nullopt);
  ASSERT_TRUE(untyped->start());
  EXPECT_EQ(untyped->publishedName(), std::nullopt);
  // A typed server started after it is seen; the untyped one never is.
  auto typed = startServer("qv-typed");
  // Waiting for the later server first gives the single browse below its meaning: by then the
  // daemon is known to be reporting new services.
  ASSERT_TRUE(browseUntil([](const auto& services) { return has(services, "qv-typed"); }));
  EXPECT_FALSE(has(browse(), "qv-untyped"));
}

}  // namespace
}  // namespace qv
