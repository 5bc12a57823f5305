/*
 * Checks how the address the server is bound to and the machine's interface addresses become the
 * host list, URLs and text shown to users. The host list is tested from a table, URL building and
 * the finished text by direct comparison. Sample addresses are fixed, so results do not depend on
 * the network of the machine running the tests.
 */
#include <gtest/gtest.h>

#include "app/ClientAddresses.h"

namespace qv {
namespace {

// One row: the bound address and the interface addresses go in, and the hosts come out in the
// order they must be listed.
struct HostsCase {
  const char* name;
  std::string bound;
  std::vector<std::string> interfaces;
  std::vector<std::string> expected;
};

class ClientHostsTest : public ::testing::TestWithParam<HostsCase> {};

TEST_P(ClientHostsTest, ListsReachableHosts) {
  const HostsCase& c = GetParam();
  // Vectors compare element by element, so a change in order fails as well as a missing host.
  EXPECT_EQ(clientHosts("desk.local", c.bound, c.interfaces), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientHostsTest,
    ::testing::Values(
        HostsCase{"EveryInterfaceDualStack",
                  "::",
                  {"192.168.1.20", "10.0.0.5", "2001:db8::7"},
                  {"desk.local", "192.168.1.20", "10.0.0.5", "2001:db8::7"}},
        HostsCase{"EveryIPv4InterfaceOnly",
                  "0.0.0.0",
                  {"192.168.1.20", "2001:db8::7"},
                  {"desk.local", "192.168.1.20"}},
        HostsCase{"LoopbackNeverListedForWildcard",
                  "::",
                  {"127.0.0.1", "::1", "192.0.2.1"},
                  {"desk.local", "192.0.2.1"}},
        HostsCase{"NoInterfacesStillTheHostName", "::", {}, {"desk.local"}},
        HostsCase{"BoundToLoopback", "127.0.0.1", {"192.0.2.1"}, {"127.0.0.1"}},
        HostsCase{"BoundToOneAddress", "192.0.2.1", {"192.0.2.1", "10.0.0.5"}, {"192.0.2.1"}},
        HostsCase{"NotListening", "", {"192.0.2.1"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without brackets the colons inside an IPv6 address could not be told from the one before the
// port. The port is written even when it is the scheme's default, as with 443 for https.
TEST(ClientAddresses, UrlsPutIPv6AddressesInBrackets) {
  EXPECT_EQ(urlFor("http", "desk.local", 8080), "http://desk.local:8080/");
  EXPECT_EQ(urlFor("https", "192.0.2.1", 443), "https://192.0.2.1:443/");
  EXPECT_EQ(urlFor("dav", "2001:db8::7", 8080), "dav://[2001:db8::7]:8080/");
}

TEST(ClientAddresses, TextNamesWebAndFileManagerForms) {
  std::vector<std::string> hosts = {"desk.local", "2001:db8::7"};
  EXPECT_EQ(clientAddressText(hosts, 8080, false),
            "Addresses for clients:\n"
            "  http://desk.local:8080/\n"
            "  http://[2001:db8::7]:8080/\n"
            "In GNOME Files (Other Locations, Connect to Server):\n"
            "  dav://desk.local:8080/\n"
            "  dav://[2001:db8::7]:8080/\n");
  std::string secure = clientAddressText(hosts, 8443, true);
  EXPECT_NE(secure.find("  https://desk.local:8443/\n"), std::string::npos) << secure;
  EXPECT_NE(secure.find("  davs://[2001:db8::7]:8443/\n"), std::string::npos) << secure;
  EXPECT_EQ(secure.find("http://"), std::string::npos) << secure;
  // With no hosts the headings go too, leaving an empty text.
  EXPECT_EQ(clientAddressText({}, 8080, false), "");
}

}  // namespace
}  // namespace qv
