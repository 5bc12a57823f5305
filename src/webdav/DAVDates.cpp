/*
 * Formats a time in seconds as UTC text, in an ISO 8601 style or an HTTP date style. Both
 * appenders take the calendar fields from a per-thread one-entry cache and write numbers digit by
 * digit onto the caller's string. The string-returning functions wrap them with a fresh string.
 */
#include "webdav/DAVDates.h"

#include "support/HttpDate.h"

namespace qv {
namespace {

// Calendar fields of a time in UTC. A listing asks for the same few seconds
// again and again (files written together), so the last answer is kept.
const struct tm& utcFields(time_t seconds) {
  // Being per thread, the cache needs no lock, but the returned reference changes when the same
  // thread asks for another second.
  thread_local time_t cachedSeconds = -1;
  thread_local struct tm cachedFields {};
  if (seconds != cachedSeconds) {
    cachedFields = {};
    gmtime_r(&seconds, &cachedFields);
    cachedSeconds = seconds;
  }
  return cachedFields;
}

// Digits come out lowest first, so the buffer is read backwards. Width is a minimum: 7 at width 2
// gives "07", while 2024 keeps its four digits. Negative values print as zero.
void appendDigits(std::string& out, int value, int width) {
  char digits[12];
  int n = 0;
  unsigned rest = value < 0 ? 0u : static_cast<unsigned>(value);
  do {
    digits[n++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0 && n < 11);
  for (int pad = n; pad < width; ++pad) out += '0';
  while (n > 0) out += digits[--n];
}

// "09:07:02"
void appendTimeOfDay(std::string& out, const struct tm& t) {
  appendDigits(out, t.tm_hour, 2);
  out += ':';
  appendDigits(out, t.tm_min, 2);
  out += ':';
  appendDigits(out, t.tm_sec, 2);
}

}  // namespace

void appendCreationDate(std::string& out, time_t seconds) {
  const struct tm& t = utcFields(seconds);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 give "2024-01".
  appendDigits(out, t.tm_year + 1900, 4);
  out += '-';
  appendDigits(out, t.tm_mon + 1, 2);
  out += '-';
  appendDigits(out, t.tm_mday, 2);
  out += 'T';
  appendTimeOfDay(out, t);
  out += "+00:00";
}

void appendLastModifiedDate(std::string& out, time_t seconds) {
  const struct tm& t = utcFields(seconds);
  out += weekdayAbbreviation(t.tm_wday);
  out += ", ";
  appendDigits(out, t.tm_mday, 1);
  out += ' ';
  out += monthAbbreviation(t.tm_mon);
  out += ' ';
  appendDigits(out, t.tm_year + 1900, 4);
  out += ' ';
  appendTimeOfDay(out, t);
  out += " GMT";
}

std::string creationDateString(time_t seconds) {
  std::string out;
  appendCreationDate(out, seconds);
  return out;
}

std::string lastModifiedDateString(time_t seconds) {
  std::string out;
  appendLastModifiedDate(out, seconds);
  return out;
}

}  // namespace qv
