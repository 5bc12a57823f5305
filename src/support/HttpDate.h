#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// HTTP dates (RFC 9110 5.6.7), always GMT with fixed English names whatever the
// process's locale and time zone.

// English abbreviations of struct tm's tm_wday (0-6) and tm_mon (0-11).
const char* weekdayAbbreviation(int weekday);
const char* monthAbbreviation(int month);

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDateString(time_t seconds);
// The same, appended to `out` (a listing writes thousands of them).
void appendHttpDate(std::string& out, time_t seconds);

// Reads IMF-fixdate and the two obsolete forms a recipient must accept
// ("Sunday, 06-Nov-94 08:49:37 GMT" and asctime "Sun Nov  6 08:49:37 1994").
// Absent for anything else, so a caller ignores a field it cannot read.
std::optional<time_t> parseHttpDate(std::string_view text);

}  // namespace qv
