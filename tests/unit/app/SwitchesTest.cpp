// "-readonly" and "-tls" on the command line and from the environment file.
#include <gtest/gtest.h>

#include <map>

#include "app/AppDelegate.h"
#include "app/EnvironmentSwitches.h"

namespace qv {
namespace {

// The switches are mixed with -user in different orders, because a switch that swallowed the next
// word would lose the user name.
TEST(CommandLineSwitches, TakeNoValueAndLeaveTheOtherOptionsAlone) {
  struct Case {
    std::vector<std::string> args;
    bool readOnly;
    bool tls;
    std::string user;
  };
  // In the last row -tls is taken as the user name and is then examined again as a switch, so user
  // is "-tls" and tls is true as well.
  const Case cases[] = {
      {{}, false, false, ""},
      {{"-readonly"}, true, false, ""},
      {{"-tls", "-user", "u"}, false, true, "u"},
      {{"-user", "u", "-readonly", "-tls"}, true, true, "u"},
      // The value of an option is the value, also when it reads as a switch.
      {{"-user", "-tls"}, false, true, "-tls"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"quorvalis"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    OptionScan scan = scanOptions(args);
    ASSERT_FALSE(scan.error) << *scan.error;
    EXPECT_EQ(scan.options.readOnly, c.readOnly) << ::testing::PrintToString(c.args);
    EXPECT_EQ(scan.options.tls, c.tls) << ::testing::PrintToString(c.args);
    EXPECT_EQ(scan.options.user, c.user) << ::testing::PrintToString(c.args);
  }
}

// Covers the accepted spellings: 1, yes, true and on switch on, while 0, no, off and an empty
// value do not. YES shows that upper case is accepted. Other text, such as 2 or "yes please", is
// an error and not a guess.
TEST(EnvironmentSwitches, OnOffOrAnError) {
  struct Case {
    std::map<std::string, std::string> environment;
    bool readOnly;
    bool tls;
    bool error;
  };
  const Case cases[] = {
      {{}, false, false, false},
      {{{"QUORVALIS_READONLY", "1"}}, true, false, false},
      {{{"QUORVALIS_READONLY", "YES"}, {"QUORVALIS_TLS", "true"}}, true, true, false},
      {{{"QUORVALIS_TLS", "on"}}, false, true, false},
      {{{"QUORVALIS_READONLY", ""}, {"QUORVALIS_TLS", "0"}}, false, false, false},
      {{{"QUORVALIS_READONLY", "no"}, {"QUORVALIS_TLS", "off"}}, false, false, false},
      {{{"QUORVALIS_READONLY", "yes please"}}, false, false, true},
      {{{"QUORVALIS_TLS", "2"}}, false, false, true},
  };
  for (const Case& c : cases) {
    LaunchOptions options;
    // Stands in for getenv: null for a name that is not set, and the stored text, possibly empty,
    // for one that is. The pointers remain valid because the table outlives the call.
    auto lookup = [&](const char* name) -> const char* {
      auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    };
    auto error = applyEnvironmentSwitches(options, lookup);
    std::string label = ::testing::PrintToString(c.environment);
    EXPECT_EQ(error.has_value(), c.error) << label;
    // After an error the option values are left unchecked, so these tests promise nothing about
    // them.
    if (c.error) continue;
    EXPECT_EQ(options.readOnly, c.readOnly) << label;
    EXPECT_EQ(options.tls, c.tls) << label;
  }
  // The environment adds to the command line, never takes a switch away.
  LaunchOptions options;
  options.readOnly = true;
  // Answers 0 for whichever name is asked, which would clear readOnly if the value were simply
  // assigned.
  applyEnvironmentSwitches(options, [](const char*) -> const char* { return "0"; });
  EXPECT_TRUE(options.readOnly);
}

}  // namespace
}  // namespace qv
