// SPDX-License-Identifier: MIT
#include "kq_osal/time.h"

#include <sys/time.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kq_osal/strings.h"

namespace kq {
namespace osal {

namespace {

constexpr uint32_t kSecondsPerMinute = 60;
constexpr uint32_t kSecondsPerHour = 3600;
constexpr uint32_t kSecondsPerDay = 86400;
constexpr uint32_t kLocalOffset = 28800;  // fixed +8 h, no zone database

// The 2000-based scale starts at 00:00:00 on 1 January of kFirstYear, a
// Saturday; x_mktime stops at kLastYear, whose last second (2145916799)
// still fits below 2^31.
constexpr uint32_t kFirstYear = 2000;
constexpr uint32_t kLastYear = 2067;
constexpr uint16_t kUnixEpochYear = 1970;  // x_get_time() counts from it
constexpr int kWeekdayOfFirstDay = 6;      // 0 = Sunday
constexpr int kDaysPerWeek = 7;

// Days before each month of a common year.
constexpr uint16_t kDaysBeforeMonth[12] = {0,   31,  59,  90,  120, 151,
                                           181, 212, 243, 273, 304, 334};
// The 0-based day of the year of 29 February in a leap year; later days of
// a leap year are one further on than in a common year.
constexpr uint32_t kLeapDay = kDaysBeforeMonth[2];

constexpr bool IsLeap(uint32_t year) { return year % 4 == 0; }

// The one day count: days from 1 January of kFirstYear to 1 January of
// @p year (negative before it), 365 a year plus one for each leap year in
// between, under the every-fourth-year rule: floor((year + 3) / 4) counts
// the leap years before @p year since year 0.
constexpr int64_t DaysFromFirstYear(uint32_t year) {
  return 365 * (static_cast<int64_t>(year) - kFirstYear) +
         static_cast<int64_t>((year + 3) / 4) -
         static_cast<int64_t>((kFirstYear + 3) / 4);
}

// Weekday (0 = Sunday) of the day @p days after 1 January of kFirstYear;
// negative counts reach back before it.
constexpr uint8_t WeekdayOf(int64_t days) {
  return static_cast<uint8_t>(
      ((days + kWeekdayOfFirstDay) % kDaysPerWeek + kDaysPerWeek) %
      kDaysPerWeek);
}

// Reads a decimal number the way a "%d" conversion does (leading white space,
// optional sign), but clamps values outside int instead of leaving them
// undefined. Leaves @p value and @p text alone when no digits follow.
bool ReadInt(const char*& text, int& value) {
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text) return false;
  text = end;
  value = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
  return true;
}

constexpr char kDefaultFormat[] = "%04d-%02d-%02d %02d:%02d:%02d";
constexpr char kCompactFormat[] = "%04d%02d%02d%02d%02d%02d";

// Both text forms print the fields in this order, the month counted from 1.
int PrintFields(const x_tm_t& tm, char* buf, int32_t size, bool compact) {
  const int year = tm.year, mon = tm.mon + 1, mday = tm.mday;
  const int hour = tm.hour, min = tm.min, sec = tm.sec;
  return compact ? x_snprintf(buf, size, kCompactFormat, year, mon, mday, hour,
                              min, sec)
                 : x_snprintf(buf, size, kDefaultFormat, year, mon, mday, hour,
                              min, sec);
}

// A size beyond INT32_MAX would turn negative in x_snprintf and print
// nothing; no buffer that large exists, so the largest size does as well.
int32_t ClampSize(uint32_t size) {
  return size > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX
                                                 : static_cast<int32_t>(size);
}

}  // namespace

uint32_t x_mktime(x_tm_t* tm) {
  if (tm == nullptr) return 0;
  if (tm->year < kFirstYear || tm->year > kLastYear || tm->mon > 11 ||
      tm->mday < 1 || tm->mday > 31 || tm->hour > 23 || tm->min > 59 ||
      tm->sec > 59) {
    return 0;
  }
  // The day is not checked against its month's length: 31 February counts
  // on into March, as callers that add days to a record rely on.
  uint32_t day_of_year = kDaysBeforeMonth[tm->mon] + tm->mday - 1u;
  if (tm->mon >= 2 && IsLeap(tm->year)) ++day_of_year;
  // Not negative: the year is kFirstYear or later.
  const uint32_t days =
      static_cast<uint32_t>(DaysFromFirstYear(tm->year)) + day_of_year;
  tm->wday = WeekdayOf(days);
  return days * kSecondsPerDay + tm->hour * kSecondsPerHour +
         tm->min * kSecondsPerMinute + tm->sec;
}

x_tm_t* x_gmtime(x_tm_t* tm, uint32_t t, uint16_t base_year) {
  if (tm == nullptr) return nullptr;
  tm->sec = static_cast<uint8_t>(t % kSecondsPerMinute);
  tm->min = static_cast<uint8_t>(t / kSecondsPerMinute % 60);
  tm->hour = static_cast<uint8_t>(t / kSecondsPerHour % 24);
  const uint32_t days = t / kSecondsPerDay;

  uint32_t year = base_year;
  uint32_t d = days;  // ends as the 0-based day of the year
  for (;;) {
    const uint32_t length = IsLeap(year) ? 366 : 365;
    if (d < length) break;
    d -= length;
    ++year;
  }
  tm->year = static_cast<uint16_t>(year);

  if (IsLeap(year) && d == kLeapDay) {
    tm->mon = 1;
    tm->mday = 29;
  } else {
    if (IsLeap(year) && d > kLeapDay) --d;  // then as in a common year
    uint32_t m = 11;
    while (kDaysBeforeMonth[m] > d) --m;
    tm->mon = static_cast<uint8_t>(m);
    tm->mday = static_cast<uint8_t>(d - kDaysBeforeMonth[m] + 1);
  }
  tm->wday = WeekdayOf(DaysFromFirstYear(base_year) + days);
  return tm;
}

uint32_t x_get_time_t(const uint8_t* date) {
  if (date == nullptr) return 0;
  x_tm_t tm{};
  tm.year = static_cast<uint16_t>(date[0] + kFirstYear);
  tm.mon = date[1];
  tm.mday = date[2];
  tm.hour = date[3];
  tm.min = date[4];
  tm.sec = date[5];
  return x_mktime(&tm);
}

void x_utc_to_tms(uint32_t t, uint32_t& year, uint32_t& month, uint32_t& day,
                  uint32_t& hour, uint32_t& minute, uint32_t& second) {
  x_tm_t tm{};
  x_gmtime(&tm, t, kFirstYear);
  year = tm.year;
  month = tm.mon + 1u;
  day = tm.mday;
  hour = tm.hour;
  minute = tm.min;
  second = tm.sec;
}

int x_time_to_default_fmt(x_tm_t tm, std::string& out) {
  char text[32];
  PrintFields(tm, text, sizeof text, false);
  out += text;
  return 0;
}

int x_time_to_default_fmt(x_tm_t tm, char* buf, uint32_t size) {
  return PrintFields(tm, buf, ClampSize(size), false);
}

int x_time_to_yyyyxxss_fmt(x_tm_t tm, std::string& out) {
  char text[32];
  PrintFields(tm, text, sizeof text, true);
  out += text;
  return 0;
}

int x_time_to_yyyyxxss_fmt(x_tm_t tm, char* buf, uint32_t size) {
  return PrintFields(tm, buf, ClampSize(size), true);
}

int x_settime(x_tm_t tm) {
  struct tm fields {};
  fields.tm_sec = tm.sec;
  fields.tm_min = tm.min;
  fields.tm_hour = tm.hour;
  fields.tm_mday = tm.mday;
  fields.tm_mon = tm.mon;
  fields.tm_year = tm.year - 1900;
  fields.tm_wday = tm.wday;
  // The record carries no daylight-saving flag; let the zone rules decide.
  fields.tm_isdst = -1;
  const time_t seconds = mktime(&fields);
  if (seconds == static_cast<time_t>(-1)) return -1;
  struct timeval tv {};
  tv.tv_sec = seconds;
  tv.tv_usec = 0;
  return settimeofday(&tv, nullptr) == 0 ? 0 : -1;
}

uint32_t x_get_time() { return static_cast<uint32_t>(time(nullptr)); }

x_tm_t x_gettime() {
  x_tm_t tm{};
  x_gmtime(&tm, x_get_time(), kUnixEpochYear);
  return tm;
}

uint32_t getLocalTime(uint32_t t, bool local) {
  return local ? t + kLocalOffset : t;
}

x_tm_t* ZelGetFormatTime(uint32_t t, x_tm_t& tm, uint16_t base_year,
                         bool local) {
  // 0 and all bits set mark "no time" for callers; they stay recognisable.
  if (t != 0 && t != UINT32_MAX) t = getLocalTime(t, local);
  return x_gmtime(&tm, t, base_year);
}

std::string x_time_2string(uint32_t t, uint16_t base_year, bool local) {
  std::string text;
  x_tm_t tm{};
  ZelGetFormatTime(t, tm, base_year, local);
  x_time_to_default_fmt(tm, text);
  return text;
}

uint32_t x_get_sys_time() {
  x_tm_t now = x_gettime();
  return x_mktime(&now);
}

std::string x_get_build_time(const char* date, const char* time) {
  static constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr",
                                              "May", "Jun", "Jul", "Aug",
                                              "Sep", "Oct", "Nov", "Dec"};
  std::string stamp;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char word[32] = {};

  if (date != nullptr) {
    // The width keeps any input inside the word buffer; the numbers are read
    // by ReadInt because an overflowing "%d" conversion is undefined.
    int used = 0;
    if (std::sscanf(date, "%31s%n", word, &used) == 1) {
      const char* rest = date + used;
      if (ReadInt(rest, day)) ReadInt(rest, year);
    }
  }
  int month = 13;
  for (int i = 0; i < 12; ++i) {
    if (std::strcmp(word, kMonths[i]) == 0) {
      month = i + 1;
      break;
    }
  }
  if (time != nullptr) {
    const char* rest = time;
    if (ReadInt(rest, hour) && *rest == ':') {
      ++rest;
      if (ReadInt(rest, minute) && *rest == ':') {
        ++rest;
        ReadInt(rest, second);
      }
    }
  }

  int2str(stamp, year);
  int2str(stamp, month);
  int2str(stamp, day);
  int2str(stamp, hour);
  int2str(stamp, minute);
  int2str(stamp, second);
  return stamp;
}

std::string get_build_time(const char* date, const char* time) {
  return x_get_build_time(date, time);
}

}  // namespace osal
}  // namespace kq
