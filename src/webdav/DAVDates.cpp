#include "webdav/DAVDates.h"

#include <fmt/format.h>

#include "support/HttpDate.h"

namespace qv {
namespace {

struct tm utcFields(time_t seconds) {
  struct tm fields {};
  gmtime_r(&seconds, &fields);
  return fields;
}

}  // namespace

std::string creationDateString(time_t seconds) {
  struct tm t = utcFields(seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

std::string lastModifiedDateString(time_t seconds) {
  struct tm t = utcFields(seconds);
  return fmt::format("{}, {} {} {:04} {:02}:{:02}:{:02} GMT", weekdayAbbreviation(t.tm_wday),
                     t.tm_mday, monthAbbreviation(t.tm_mon), t.tm_year + 1900, t.tm_hour, t.tm_min,
                     t.tm_sec);
}

}  // namespace qv
