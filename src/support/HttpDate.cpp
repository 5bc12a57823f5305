#include "support/HttpDate.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "support/Text.h"

namespace qv {
namespace {

// Indexed directly by tm_wday and tm_mon, so the order of both tables must stay as it is.
constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the field value; every reader answers false on a mismatch.
struct Reader {
  std::string_view text;
  size_t pos = 0;

  bool done() const { return pos == text.size(); }
  bool literal(std::string_view s) {
    if (text.substr(pos, s.size()) != s) return false;
    pos += s.size();
    return true;
  }
  bool spaces() {
    size_t start = pos;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    return pos > start;
  }
  // Exactly n digits when n > 0, else one or two.
  bool number(int n, int& out) {
    int count = 0;
    out = 0;
    int limit = n > 0 ? n : 2;
    while (count < limit && pos < text.size() && isAsciiDigit(text[pos])) {
      out = out * 10 + (text[pos++] - '0');
      ++count;
    }
    return n > 0 ? count == n : count > 0;
  }
  bool month(int& out) {
    for (size_t i = 0; i < kMonths.size(); ++i) {
      if (literal(kMonths[i])) {
        out = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // A day name, short ("Sun") or long ("Sunday"); the value is not checked
  // against the date, as recipients commonly do.
  bool dayName(bool longForm) {
    size_t start = pos;
    while (pos < text.size() && isAsciiAlpha(text[pos])) ++pos;
    size_t length = pos - start;
    return longForm ? length >= 6 : length == 3;
  }
  bool clock(struct tm& t) {
    return number(2, t.tm_hour) && literal(":") && number(2, t.tm_min) && literal(":") &&
           number(2, t.tm_sec);
  }
};

std::optional<time_t> toTime(struct tm t) {
  // Second 60 is let through for leap seconds. The day is not checked against its month: timegm
  // carries the excess over, so 31 April becomes 1 May.
  if (t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60) {
    return std::nullopt;
  }
  time_t seconds = timegm(&t);
  // timegm reports failure as -1, which is also the last second of 1969, so that moment counts as
  // absent too.
  if (seconds == static_cast<time_t>(-1)) return std::nullopt;
  return seconds;
}

std::optional<time_t> parseFixdate(std::string_view text) {
  Reader r{text};
  struct tm t {};
  int year = 0;
  if (r.dayName(false) && r.literal(", ") && r.number(2, t.tm_mday) && r.literal(" ") &&
      r.month(t.tm_mon) && r.literal(" ") && r.number(4, year) && r.literal(" ") && r.clock(t) &&
      r.literal(" GMT") && r.done()) {
    t.tm_year = year - 1900;
    return toTime(t);
  }
  return std::nullopt;
}

std::optional<time_t> parseRfc850(std::string_view text) {
  Reader r{text};
  struct tm t {};
  int year = 0;
  if (r.dayName(true) && r.literal(", ") && r.number(2, t.tm_mday) && r.literal("-") &&
      r.month(t.tm_mon) && r.literal("-") && r.number(2, year) && r.literal(" ") && r.clock(t) &&
      r.literal(" GMT") && r.done()) {
    // RFC 9110 5.6.7: a two-digit year more than 50 years ahead is in the past century.
    time_t now = time(nullptr);
    struct tm current {};
    gmtime_r(&now, &current);
    // With the current year 2025, century is 2000: "94" gives 2094, which is past 2075 and becomes
    // 1994, while "30" stays 2030.
    int century = (current.tm_year + 1900) / 100 * 100;
    int full = century + year;
    if (full > current.tm_year + 1900 + 50) full -= 100;
    t.tm_year = full - 1900;
    return toTime(t);
  }
  return std::nullopt;
}

std::optional<time_t> parseAsctime(std::string_view text) {
  Reader r{text};
  struct tm t {};
  int year = 0;
  // The day may be padded with a space, as in "Nov  6", so a run of spaces and a one-digit day are
  // both accepted.
  if (r.dayName(false) && r.literal(" ") && r.month(t.tm_mon) && r.spaces() &&
      r.number(0, t.tm_mday) && r.literal(" ") && r.clock(t) && r.literal(" ") &&
      r.number(4, year) && r.done()) {
    t.tm_year = year - 1900;
    return toTime(t);
  }
  return std::nullopt;
}

}  // namespace

// The index is not checked here or in monthAbbreviation; the caller must keep it within the table.
const char* weekdayAbbreviation(int weekday) {
  return kWeekdays[weekday];
}
const char* monthAbbreviation(int month) {
  return kMonths[month];
}

std::string httpDateString(time_t seconds) {
  std::string out;
  appendHttpDate(out, seconds);
  return out;
}

void appendHttpDate(std::string& out, time_t seconds) {
  struct tm t {};
  gmtime_r(&seconds, &t);
  // Written out by hand: a listing of a large folder writes one per item.
  auto twoDigits = [&out](int value) {
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
  };
  int year = t.tm_year + 1900;
  out += kWeekdays[t.tm_wday];
  out += ", ";
  twoDigits(t.tm_mday);
  out += ' ';
  out += kMonths[t.tm_mon];
  out += ' ';
  // Two digit pairs can only write years 0 to 9999, as 1994 is written "19" then "94"; other years
  // need the general formatter.
  if (year < 0 || year > 9999) {
    out += fmt::format("{:04}", year);
  } else {
    twoDigits(year / 100);
    twoDigits(year % 100);
  }
  out += ' ';
  twoDigits(t.tm_hour);
  out += ':';
  twoDigits(t.tm_min);
  out += ':';
  twoDigits(t.tm_sec);
  out += " GMT";
}

std::optional<time_t> parseHttpDate(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // The order does not affect the result: what follows the day name, and that name's length, let a
  // text fit one form at most.
  if (auto t = parseFixdate(text)) return t;
  if (auto t = parseRfc850(text)) return t;
  return parseAsctime(text);
}

}  // namespace qv
