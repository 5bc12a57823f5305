/*
 * Pins down how scanOptions turns an argument list into launch options. A table covers values that
 * scan without error, and the separate tests cover usage errors, paired options and the help and
 * version flags. The first argument is the program name in each call, so the words under test
 * start at the second.
 */
#include <gtest/gtest.h>

#include "app/AppDelegate.h"

namespace qv {
namespace {

// Expected values are for the whole scan, so a row also shows that options it does not mention
// keep their defaults.
struct ScanCase {
  const char* name;
  std::vector<std::string> args;
  std::string root;
  // Signed and wider than a port, since the scan keeps -1 and 65616 as they were given.
  int64_t port;
  std::string user;
  std::string password;
};

class OptionScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(OptionScanTest, ScansAsSpecified) {
  const ScanCase& c = GetParam();
  std::vector<std::string> args = {"/usr/bin/quorvalis"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  OptionScan scan = scanOptions(args);
  // Stops here on an error, printing its text, because the option values below would then say
  // nothing useful.
  ASSERT_FALSE(scan.error) << *scan.error;
  EXPECT_EQ(scan.options.documentRoot, c.root);
  EXPECT_EQ(scan.options.port, c.port);
  EXPECT_EQ(scan.options.user, c.user);
  EXPECT_EQ(scan.options.password, c.password);
  // The server is given the low 16 bits of the port; the start-up line prints
  // the full value as an unsigned number.
  EXPECT_EQ(static_cast<uint16_t>(scan.options.port), static_cast<uint16_t>(c.port));
}

// PortAbove16Bits keeps 65616, whose low 16 bits are 80 (65616 - 65536). Number parsing skips
// leading blanks, accepts a plus sign and stops at the first letter, so 8080abc gives 8080 and abc
// gives 0. In ValueExaminedAsOption, -user takes -pwd as its value, and then -pwd is examined in
// its own right and takes x. An empty value leaves the default in place.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionScanTest,
    ::testing::Values(
        ScanCase{"Defaults", {}, "~/Sites", 8080, "", ""},
        ScanCase{"All",
                 {"-root", "/srv", "-port", "81", "-user", "u", "-pwd", "p"},
                 "/srv",
                 81,
                 "u",
                 "p"},
        ScanCase{"PortAbove16Bits", {"-port", "65616"}, "~/Sites", 65616, "", ""},
        ScanCase{"PortMinusOne", {"-port", "-1"}, "~/Sites", -1, "", ""},
        ScanCase{"PortWithLetters", {"-port", "8080abc"}, "~/Sites", 8080, "", ""},
        ScanCase{"PortLettersOnly", {"-port", "abc"}, "~/Sites", 0, "", ""},
        ScanCase{"PortLeadingBlanks", {"-port", "  +90"}, "~/Sites", 90, "", ""},
        ScanCase{"ValueExaminedAsOption", {"-user", "-pwd", "x"}, "~/Sites", 8080, "-pwd", "x"},
        ScanCase{"RootTwiceLastWins", {"-root", "/a", "-root", "/b"}, "/b", 8080, "", ""},
        ScanCase{"UpperCaseIgnored", {"-PORT", "99", "-Root", "/x"}, "~/Sites", 8080, "", ""},
        ScanCase{"EmptyValueIsNotGiven", {"-user", "", "-pwd", "p"}, "~/Sites", 8080, "", "p"},
        ScanCase{"UnknownWordsSkipped", {"serve", "-port", "7", "extra"}, "~/Sites", 7, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// All bits of -1 are set, so the low 16 give 65535 and the 64-bit unsigned view gives UINT64_MAX.
TEST(OptionScan, PortMinusOneNarrowsTo65535AndPrintsAsLargestUnsigned) {
  OptionScan scan = scanOptions({"q", "-port", "-1"});
  EXPECT_EQ(static_cast<uint16_t>(scan.options.port), 65535);
  EXPECT_EQ(static_cast<uint64_t>(scan.options.port), UINT64_MAX);
}

TEST(OptionScan, OptionWordAsLastArgumentIsAUsageError) {
  for (const char* word : {"-port", "-root", "-user", "-pwd", "-cert", "-key", "-accesslog"}) {
    // The complete -root /r pair before the word shows that a valid option earlier on does not
    // excuse a missing value, not even when the word is -root again.
    OptionScan scan = scanOptions({"q", "-root", "/r", word});
    ASSERT_TRUE(scan.error) << word;
    EXPECT_NE(scan.error->find(word), std::string::npos);
  }
}

TEST(OptionScan, AccessLogFileIsScannedLikeTheOtherOptions) {
  EXPECT_EQ(scanOptions({"q"}).options.accessLogFile, "");
  EXPECT_EQ(scanOptions({"q", "-accesslog", "/var/log/qv.log"}).options.accessLogFile,
            "/var/log/qv.log");
  // A lone dash is kept as an ordinary value by the scan.
  EXPECT_EQ(scanOptions({"q", "-accesslog", "-"}).options.accessLogFile, "-");
  // An empty value (an unset variable in the unit's command line) is none.
  EXPECT_EQ(scanOptions({"q", "-accesslog", "", "-port", "1"}).options.accessLogFile, "");
  // The usage text must name the option too, so the two have to change together.
  EXPECT_NE(usageText("q").find("-accesslog FILE"), std::string::npos);
}

TEST(OptionScan, CertificateAndKeyComeTogether) {
  OptionScan both = scanOptions({"q", "-cert", "/c.pem", "-key", "/k.pem"});
  ASSERT_FALSE(both.error) << *both.error;
  EXPECT_EQ(both.options.certificateFile, "/c.pem");
  EXPECT_EQ(both.options.keyFile, "/k.pem");
  EXPECT_FALSE(scanOptions({"q"}).error);
  // Either option alone is an error, and so is an empty -key, which counts as not given.
  for (std::vector<std::string> args : {std::vector<std::string>{"q", "-cert", "/c.pem"},
                                        {"q", "-key", "/k.pem"},
                                        {"q", "-cert", "/c.pem", "-key", ""}}) {
    OptionScan scan = scanOptions(args);
    ASSERT_TRUE(scan.error) << args[1];
    EXPECT_NE(scan.error->find("-cert and -key"), std::string::npos) << *scan.error;
  }
}

TEST(OptionScan, HelpIsRecognised) {
  EXPECT_TRUE(scanOptions({"q", "--help"}).help);
  // The flag is found after other options as well, not only in first place.
  EXPECT_TRUE(scanOptions({"q", "-port", "1", "-h"}).help);
}

TEST(OptionScan, VersionIsRecognised) {
  EXPECT_TRUE(scanOptions({"q", "--version"}).version);
  EXPECT_TRUE(scanOptions({"q", "-root", "/r", "--version"}).version);
  // Only the form with two dashes counts; -version is skipped like other unknown words.
  EXPECT_FALSE(scanOptions({"q", "-version"}).version);
}

TEST(OptionScan, PasswordFileIsScannedLikeTheOtherOptions) {
  // The last -pwdfile wins, as with -root. The scan records just the path, so password stays empty
  // here.
  OptionScan scan = scanOptions({"q", "-pwdfile", "/a", "-user", "u", "-pwdfile", "/b"});
  ASSERT_FALSE(scan.error);
  EXPECT_EQ(scan.options.passwordFile, "/b");
  EXPECT_EQ(scan.options.user, "u");
  EXPECT_EQ(scan.options.password, "");
  EXPECT_TRUE(scanOptions({"q", "-pwdfile"}).error);
}

}  // namespace
}  // namespace qv
