// The Timeout field of a LOCK request: the first entry granted, canonical.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "webdav/LockTimeout.h"

namespace qv {
namespace {

// Entries are tried from left to right and those that do not fit are skipped: "Extend-9,
// second-0600" passes over the first and gives "Second-600", with the case corrected and the
// leading zero dropped. Numbers beyond 4294967295 are lowered to it.
TEST(LockTimeout, TheFirstEntryGranted) {
  struct Case {
    const char* header;
    // Empty when no entry in the field can be granted, as for an empty field.
    std::optional<std::string> granted;
  };
  const Case cases[] = {
      {"Second-3600", "Second-3600"},
      {"Infinite, Second-4100000000", "Infinite"},
      {"Second-4100000000, Infinite", "Second-4100000000"},
      {"Extend-9, second-0600", "Second-600"},
      {" infinite ", "Infinite"},
      {"\tINFINITE\t", "Infinite"},
      {"Second-99999999999", "Second-4294967295"},  // the grammar's largest value
      {"Second-4294967296", "Second-4294967295"},
      {"Second-000", "Second-0"},
      {"Second-, Second-x1, Second-1<&>", std::nullopt},
      {"Second--1, Second-+1, Second- 1", std::nullopt},
      {"Infinity, Seconds-5", std::nullopt},
      {",,, Second-7", "Second-7"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(grantedLockTimeout(c.header), c.granted) << c.header;
}

}  // namespace
}  // namespace qv
