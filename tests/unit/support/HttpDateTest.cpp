// HTTP dates: written as IMF-fixdate in GMT with English names, read in the
// three forms a recipient must accept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/HttpDate.h"

namespace qv {
namespace {

// 1994-11-06 08:49:37 GMT
constexpr time_t kNovember6th1994 = 784111777;

TEST(HttpDateTest, FormatsImfFixdate) {
  EXPECT_EQ(httpDateString(kNovember6th1994), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDateString(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HttpDateTest, ReadsTheThreeFormsAndRejectsOthers) {
  struct Case {
    const char* text;
    std::optional<time_t> value;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNovember6th1994},
      {"  Sun, 06 Nov 1994 08:49:37 GMT ", kNovember6th1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNovember6th1994},
      {"Sun Nov  6 08:49:37 1994", kNovember6th1994},
      {"Sun Nov 16 08:49:37 1994", kNovember6th1994 + 10 * 86400},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseHttpDate(c.text), c.value) << c.text;
  }
}

TEST(HttpDateTest, GmtWhateverTheTimeZone) {
  setenv("TZ", "America/Los_Angeles", 1);
  tzset();
  EXPECT_EQ(httpDateString(kNovember6th1994), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), kNovember6th1994);
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace qv
