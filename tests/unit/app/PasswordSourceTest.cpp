/*
 * Checks where the server's password comes from: the command line first, then the first line of a
 * password file, then the environment. Each test writes its files into a fresh temporary folder
 * and calls lookUpPassword directly. The second half covers files that cannot supply a password,
 * which must end in an error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TestSupport.h"
#include "app/PasswordSource.h"

namespace qv {
namespace {

// Null and empty differ for fileContent: null means no file option, while an empty string would
// create an empty file.
struct SourceCase {
  const char* name;
  const char* pwd;          // "-pwd" value, "" when absent
  const char* fileContent;  // written to the "-pwdfile" file; null: no -pwdfile
  const char* environment;  // QUORVALIS_PASSWORD; null: unset
  const char* expected;
};

class PasswordSourceTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(PasswordSourceTest, PicksThePassword) {
  const SourceCase& c = GetParam();
  test::TempDir dir;
  LaunchOptions options;
  options.password = c.pwd;
  if (c.fileContent != nullptr) {
    dir.write("pw", c.fileContent);
    options.passwordFile = dir.file("pw");
  }
  // The environment value is passed in as an argument, so rows need not change the variables of
  // the test process.
  PasswordLookup lookup = lookUpPassword(options, c.environment);
  ASSERT_FALSE(lookup.error) << *lookup.error;
  EXPECT_EQ(lookup.password, c.expected);
}

// Only the line end is cut off: file\r\nsecond\r\n yields file, without the carriage return, while
// the blanks in " p w " survive. A missing final newline makes no difference.
INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordSourceTest,
    ::testing::Values(SourceCase{"NoneGiven", "", nullptr, nullptr, ""},
                      SourceCase{"PwdWinsOverFileAndEnvironment", "cmd", "file\n", "env", "cmd"},
                      SourceCase{"FileWinsOverEnvironment", "", "file\n", "env", "file"},
                      SourceCase{"EnvironmentAlone", "", nullptr, "env word", "env word"},
                      SourceCase{"FileWithoutLineEnd", "", "file", nullptr, "file"},
                      SourceCase{"FileWithCrLf", "", "file\r\nsecond\r\n", nullptr, "file"},
                      SourceCase{"OnlyTheFirstLine", "", "first line\nsecond\n", nullptr,
                                 "first line"},
                      SourceCase{"BlanksKept", "", " p w \n", nullptr, " p w "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PasswordSource, UnusableFilesAreErrorsNamingTheFile) {
  test::TempDir dir;
  dir.write("empty", "");
  // The second line holds a word, yet the file counts as empty because only the first line is
  // looked at.
  dir.write("blank-first-line", "\nsecret\n");
  dir.mkdir("folder");
  dir.write("unreadable", "secret\n");
  ::chmod(dir.file("unreadable").c_str(), 0);
  std::vector<std::pair<std::string, std::string>> cases = {
      {"missing", "No such file or directory"},
      {"empty", "empty"},
      {"blank-first-line", "empty"},
      {"folder", "Is a directory"},
  };
  // Root reads a file of mode 0 all the same.
  if (::geteuid() != 0) cases.push_back({"unreadable", "Permission denied"});
  for (const auto& [name, reason] : cases) {
    LaunchOptions options;
    options.passwordFile = dir.file(name);
    // An environment password is on offer here, so the checks below prove that a bad file is
    // reported and not quietly passed over for the next source.
    PasswordLookup lookup = lookUpPassword(options, "from-env");
    ASSERT_TRUE(lookup.error) << name;
    // The message must carry both the full path and the reason, so that a user can tell which file
    // to mend.
    EXPECT_NE(lookup.error->find(dir.file(name)), std::string::npos) << *lookup.error;
    EXPECT_NE(lookup.error->find(reason), std::string::npos) << *lookup.error;
    EXPECT_EQ(lookup.password, "");
  }
}

}  // namespace
}  // namespace qv
