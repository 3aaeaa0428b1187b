// SPDX-License-Identifier: MIT
#include "kq_osal/time.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "support/calendar.h"
#include "support/child_process.h"

namespace {

using kq::osal::x_tm_t;
using kq_test::MonthLength;

// Builds a record in the library's own convention: the full year, but months from 0, so Tm(2000,
// 1, 29) is 29 February. Time and weekday default to 0 for the cases that don't depend on them.
x_tm_t Tm(uint16_t year, uint8_t mon, uint8_t mday, uint8_t hour = 0,
          uint8_t min = 0, uint8_t sec = 0, uint8_t wday = 0) {
  x_tm_t tm{};
  tm.year = year;
  tm.mon = mon;
  tm.mday = mday;
  tm.hour = hour;
  tm.min = min;
  tm.sec = sec;
  tm.wday = wday;
  return tm;
}

// Prints the raw fields, so the month shows counted from 0. Even with every field at its maximum
// the text is 34 characters and fits.
std::string Show(const x_tm_t& tm) {
  char text[64];
  std::snprintf(text, sizeof text, "%d-%d-%d %d:%d:%d wday %d", tm.year, tm.mon,
                tm.mday, tm.hour, tm.min, tm.sec, tm.wday);
  return text;
}

// Compares field by field because padding bytes in the record, if there are any, have no defined
// value. The weekday counts as well.
bool Same(const x_tm_t& a, const x_tm_t& b) {
  return a.year == b.year && a.mon == b.mon && a.mday == b.mday &&
         a.hour == b.hour && a.min == b.min && a.sec == b.sec &&
         a.wday == b.wday;
}

// Days from 1 January 2000 to the given date, counted one year and one
// month at a time.
int64_t DayCount(int year, int mon, int mday) {
  int64_t days = 0;
  // The plain every-fourth-year rule is enough from 2000 to 2067, as no century year but 2000 lies
  // in that range. For 1 January 2001 the sum is 366 + 0 + 1 - 1 = 366.
  for (int y = 2000; y < year; ++y) days += y % 4 == 0 ? 366 : 365;
  for (int m = 0; m < mon; ++m) days += MonthLength(year, m);
  return days + mday - 1;
}

// Seconds count from 1 January 2000, a Saturday (6). For 29 February 2000 that is 31 + 28 = 59
// days, so 59 * 86400 = 5097600, and (59 + 6) % 7 = 2, a Tuesday.
TEST(XMktime, ConvertsValidRecordsAndWritesTheWeekday) {
  const struct {
    x_tm_t tm;
    uint32_t seconds;
    uint8_t wday;
  } cases[] = {
      {Tm(2000, 0, 1), 0, 6},
      {Tm(2000, 0, 1, 0, 0, 1), 1, 6},
      {Tm(2000, 0, 2), 86400, 0},
      {Tm(2000, 1, 29), 5097600, 2},
      {Tm(2004, 2, 1), 131414400, 1},  // the leap day of 2004 counted
      {Tm(2024, 1, 29, 12), 762523200, 4},
      {Tm(2038, 0, 19, 3, 14, 7), 1200798847, 2},
      {Tm(2067, 11, 31, 23, 59, 59), 2145916799, 6},  // the upper limit
  };
  for (const auto& c : cases) {
    x_tm_t tm = c.tm;
    // An impossible weekday goes in, to show that it is neither checked nor used and is
    // overwritten on success.
    tm.wday = 0xAA;
    SCOPED_TRACE(Show(c.tm));
    EXPECT_EQ(kq::osal::x_mktime(&tm), c.seconds);
    EXPECT_EQ(tm.wday, c.wday);
  }
}

// Zero is also the correct result for the first second of 2000, so the return value alone cannot
// tell a refusal. The weekday can: a valid record gets it written, a refused one keeps what it
// had.
TEST(XMktime, OutOfRangeFieldGivesZeroAndLeavesTheRecord) {
  const x_tm_t cases[] = {
      Tm(1999, 11, 31, 23, 59, 59),
      Tm(2068, 0, 1),
      Tm(0, 0, 1),
      Tm(65535, 0, 1),
      Tm(2020, 12, 1),
      Tm(2020, 255, 1),
      Tm(2020, 0, 0),
      Tm(2020, 0, 32),
      Tm(2020, 0, 1, 24),
      Tm(2020, 0, 1, 0, 60),
      Tm(2020, 0, 1, 0, 0, 60),
      Tm(2020, 0, 1, 255, 255, 255),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c));
    x_tm_t tm = c;
    tm.wday = 0xAA;
    EXPECT_EQ(kq::osal::x_mktime(&tm), 0u);
    // The expected record carries the same marker, so a weekday written before the refusal would
    // fail the comparison.
    x_tm_t expected = c;
    expected.wday = 0xAA;
    EXPECT_TRUE(Same(tm, expected)) << Show(tm);
  }
}

// A day up to 31 is accepted in any month and simply added. 31 February 2001 is 31 + 30 = 61 days
// after 1 January, the same as 3 March with 31 + 28 + 2.
TEST(XMktime, DayBeyondItsMonthCountsOnIntoTheNext) {
  const struct {
    x_tm_t overflowing, same_day;
  } cases[] = {
      {Tm(2001, 1, 31), Tm(2001, 2, 3)},
      {Tm(2004, 1, 30), Tm(2004, 2, 1)},
      {Tm(2003, 3, 31), Tm(2003, 4, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.overflowing));
    x_tm_t a = c.overflowing, b = c.same_day;
    EXPECT_EQ(kq::osal::x_mktime(&a), kq::osal::x_mktime(&b));
    EXPECT_EQ(a.wday, b.wday);
  }
}

TEST(XMktime, AgreesWithAnIndependentDayCountOverEveryValidDay) {
  for (int year = 2000; year <= 2067; ++year) {
    for (int mon = 0; mon < 12; ++mon) {
      for (int mday = 1; mday <= MonthLength(year, mon); ++mday) {
        const int64_t days = DayCount(year, mon, mday);
        // Vary the time of day so every field takes many values.
        const int hour = static_cast<int>(days % 24);
        // The factors make minute and second run at different paces. Day 59 gets hour 11, minute
        // 413 % 60 = 53 and second 767 % 60 = 47.
        const int min = static_cast<int>(days * 7 % 60);
        const int sec = static_cast<int>(days * 13 % 60);
        x_tm_t tm = Tm(static_cast<uint16_t>(year), static_cast<uint8_t>(mon),
                       static_cast<uint8_t>(mday), static_cast<uint8_t>(hour),
                       static_cast<uint8_t>(min), static_cast<uint8_t>(sec));
        const int64_t expected = days * 86400 + hour * 3600 + min * 60 + sec;
        // A fatal assertion stops at the first wrong day, where a non-fatal one could print
        // thousands of failures.
        ASSERT_EQ(kq::osal::x_mktime(&tm), expected) << Show(tm);
        // Day 0 gives 6, Saturday, and day 1 wraps to 0, Sunday.
        ASSERT_EQ(tm.wday, (days + 6) % 7) << Show(tm);  // 2000-01-01: Saturday
      }
    }
  }
}

// The base is the year whose 1 January is second 0, and every fourth year is a leap year, 2100
// included. From 2000, (366 + 59) days skip the leap year 2000 and then January and February 2001,
// which gives 1 March 2001.
TEST(XGmtime, FillsEveryFieldFromTheBaseYear) {
  const struct {
    uint32_t t;
    uint16_t base;
    x_tm_t expected;
  } cases[] = {
      {0, 2000, Tm(2000, 0, 1, 0, 0, 0, 6)},
      {5097600, 2000, Tm(2000, 1, 29, 0, 0, 0, 2)},  // 29 February
      {58 * 86400, 2000, Tm(2000, 1, 28, 0, 0, 0, 1)},
      {60 * 86400, 2000, Tm(2000, 2, 1, 0, 0, 0, 3)},  // day after the leap day
      {31622399, 2000, Tm(2000, 11, 31, 23, 59, 59, 0)},
      {31622400, 2000, Tm(2001, 0, 1, 0, 0, 0, 1)},
      {(366 + 59) * 86400, 2000, Tm(2001, 2, 1, 0, 0, 0, 4)},  // common year
      {2145916799, 2000, Tm(2067, 11, 31, 23, 59, 59, 6)},
      {4294967295u, 2000, Tm(2136, 1, 6, 6, 28, 15, 2)},  // largest t
      {59 * 86400, 2100, Tm(2100, 1, 29, 0, 0, 0, 1)},    // 2100 is a leap year
      {0, 1970, Tm(1970, 0, 1, 0, 0, 0, 4)},
      {951782400, 1970, Tm(2000, 1, 29, 0, 0, 0, 2)},
      {68169600, 1970, Tm(1972, 1, 29, 0, 0, 0, 2)},
      {0, 1999, Tm(1999, 0, 1, 0, 0, 0, 5)},
      {0, 2001, Tm(2001, 0, 1, 0, 0, 0, 1)},
      {86400 * 365 + 3661, 2001, Tm(2002, 0, 1, 1, 1, 1, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.t) + " from " + std::to_string(c.base));
    // This filler differs from the first expected record in all seven fields, so a field left
    // unwritten is noticed.
    x_tm_t tm = Tm(1, 2, 3, 4, 5, 6, 7);
    // The call hands back the pointer it was given, so it can be used inside an expression.
    EXPECT_EQ(kq::osal::x_gmtime(&tm, c.t, c.base), &tm);
    EXPECT_TRUE(Same(tm, c.expected))
        << Show(tm) << " expected " << Show(c.expected);
  }
}

TEST(XGmtime, Base1970MatchesThePlatformUntil2100) {
  // Until 28 February 2100 the every-fourth-year rule is the Gregorian one.
  constexpr uint32_t kEnd = 4107542400u;  // 2100-03-01 00:00:00 UTC
  // The step is 102947 seconds, one day plus 4:35:47, so successive samples move through the dates
  // and the time of day together, at about 39,900 points.
  for (uint64_t t = 0; t < kEnd; t += 7919 * 13) {
    const auto now = static_cast<time_t>(t);
    struct tm ref {};
    ASSERT_NE(gmtime_r(&now, &ref), nullptr);
    x_tm_t tm{};
    kq::osal::x_gmtime(&tm, static_cast<uint32_t>(t), 1970);
    // The platform counts years from 1900 and the record holds the full year; months start from 0
    // in both, so they are copied unchanged.
    const x_tm_t expected =
        Tm(static_cast<uint16_t>(ref.tm_year + 1900),
           static_cast<uint8_t>(ref.tm_mon), static_cast<uint8_t>(ref.tm_mday),
           static_cast<uint8_t>(ref.tm_hour), static_cast<uint8_t>(ref.tm_min),
           static_cast<uint8_t>(ref.tm_sec), static_cast<uint8_t>(ref.tm_wday));
    ASSERT_TRUE(Same(tm, expected)) << t << ": " << Show(tm);
  }
}

TEST(XGmtime, RoundTripsEveryValidSecondCount) {
  // A step of one hour and seven seconds samples the whole range and keeps shifting minute and
  // second.
  for (uint64_t t = 0; t <= 2145916799u; t += 3607) {
    x_tm_t tm{};
    kq::osal::x_gmtime(&tm, static_cast<uint32_t>(t), 2000);
    // Saved first because x_mktime() overwrites the weekday; the two functions derive it
    // separately and must agree.
    const uint8_t wday = tm.wday;
    ASSERT_EQ(kq::osal::x_mktime(&tm), t) << Show(tm);
    ASSERT_EQ(tm.wday, wday);
  }
  // The step may miss the ends, so the first second, the last one and the start of the last day
  // are tested by themselves.
  for (uint32_t t : {0u, 2145916799u, 2145916800u - 86400u}) {
    x_tm_t tm{};
    kq::osal::x_gmtime(&tm, t, 2000);
    EXPECT_EQ(kq::osal::x_mktime(&tm), t);
  }
}

TEST(XGmtime, RecordRoundTripsThroughMktime) {
  for (int year = 2000; year <= 2067; ++year) {
    for (int mon = 0; mon < 12; ++mon) {
      for (int mday = 1; mday <= MonthLength(year, mon); ++mday) {
        // Gives each date a repeatable time of day. 1 January 2000 has salt 62001, which makes
        // 09:21:03.
        const int salt = year * 31 + mon * 7 + mday;
        x_tm_t r =
            Tm(static_cast<uint16_t>(year), static_cast<uint8_t>(mon),
               static_cast<uint8_t>(mday), static_cast<uint8_t>(salt % 24),
               static_cast<uint8_t>(salt % 60),
               static_cast<uint8_t>(salt * 3 % 60));
        const uint32_t t = kq::osal::x_mktime(&r);  // writes r.wday
        x_tm_t back{};
        kq::osal::x_gmtime(&back, t, 2000);
        // The weekday in r comes from x_mktime() and the one in back from x_gmtime(), so this
        // compares those as well.
        ASSERT_TRUE(Same(back, r)) << Show(back) << " from " << Show(r);
      }
    }
  }
}

// The bytes are year minus 2000, month from 0, day, hour, minute and second. Rows from year byte
// 68 on each break one limit and must give 0, the same value as the valid first second of 2000.
TEST(XGetTimeT, ReadsTheSixByteRecordWithMonthFromZero) {
  const struct {
    uint8_t bytes[6];
    uint32_t expected;
  } cases[] = {
      {{24, 1, 29, 12, 0, 0}, 762523200},  // 2024-02-29 12:00:00
      {{0, 0, 1, 0, 0, 0}, 0},
      {{67, 11, 31, 23, 59, 59}, 2145916799},
      {{68, 0, 1, 0, 0, 0}, 0},
      {{255, 0, 1, 0, 0, 0}, 0},
      {{24, 12, 1, 0, 0, 0}, 0},
      {{24, 0, 0, 0, 0, 0}, 0},
      {{24, 0, 1, 24, 0, 0}, 0},
      {{24, 0, 1, 0, 60, 0}, 0},
      {{24, 0, 1, 0, 0, 60}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(kq::osal::x_get_time_t(c.bytes), c.expected);
  }
}

// Unlike the records used elsewhere here, the month comes out counted from 1: second 0 is stored
// as 2000, 1, 1.
TEST(XUtcToTms, StoresCalendarFieldsWithMonthFromOne) {
  const struct {
    uint32_t t;
    uint32_t fields[6];
  } cases[] = {
      {0, {2000, 1, 1, 0, 0, 0}},
      {762523200, {2024, 2, 29, 12, 0, 0}},
      {2145916799, {2067, 12, 31, 23, 59, 59}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    // No expected field is 9, so an output the call forgot to store cannot pass.
    uint32_t f[6] = {9, 9, 9, 9, 9, 9};
    kq::osal::x_utc_to_tms(c.t, f[0], f[1], f[2], f[3], f[4], f[5]);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(f[i], c.fields[i]) << "field " << i;
  }
}

TEST(TimeFormat, StringFormsAppendAndIgnoreTheWeekday) {
  // 2 January 2024 was a Tuesday, so the 6 passed as weekday is wrong on purpose and must not
  // affect the text.
  const x_tm_t tm = Tm(2024, 0, 2, 3, 4, 5, 6);
  std::string text = "at ";
  EXPECT_EQ(kq::osal::x_time_to_default_fmt(tm, text), 0);
  // The second call on the same string shows that the text is added at the end, with no separator
  // and without clearing what was there.
  EXPECT_EQ(kq::osal::x_time_to_default_fmt(tm, text), 0);
  EXPECT_EQ(text, "at 2024-01-02 03:04:052024-01-02 03:04:05");

  text.clear();
  EXPECT_EQ(kq::osal::x_time_to_yyyyxxss_fmt(tm, text), 0);
  EXPECT_EQ(
      kq::osal::x_time_to_yyyyxxss_fmt(Tm(1999, 11, 31, 23, 59, 59, 0), text),
      0);
  EXPECT_EQ(text, "2024010203040519991231235959");
}

TEST(TimeFormat, FieldsOutsideTheirRangeStillFitTheStringForm) {
  // The month is printed as 255 + 1 = 256, so the addition must not wrap in eight bits. Padding
  // sets a least width only, and larger numbers take the room they need.
  const x_tm_t tm = Tm(65535, 255, 255, 255, 255, 255, 255);
  std::string text;
  kq::osal::x_time_to_default_fmt(tm, text);
  EXPECT_EQ(text, "65535-256-255 255:255:255");
  text.clear();
  kq::osal::x_time_to_yyyyxxss_fmt(tm, text);
  EXPECT_EQ(text, "65535256255255255255");
}

TEST(TimeFormat, BufferFormsTruncateAndRefuseNullOrZeroSize) {
  const x_tm_t tm = Tm(2024, 0, 2, 3, 4, 5);
  using Fn = int (*)(x_tm_t, char*, uint32_t);
  const struct {
    const char* name;
    // Each formatter is overloaded for strings and buffers; the type of this member picks the
    // buffer form.
    Fn fn;
    std::string full;
  } forms[] = {
      {"default", kq::osal::x_time_to_default_fmt, "2024-01-02 03:04:05"},
      {"compact", kq::osal::x_time_to_yyyyxxss_fmt, "20240102030405"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    char buf[64];
    // The returned length leaves out the terminating null.
    EXPECT_EQ(f.fn(tm, buf, sizeof buf), static_cast<int>(f.full.size()));
    EXPECT_EQ(buf, f.full);

    std::memset(buf, '#', sizeof buf);
    // A size of 10 leaves room for nine characters and the null. The result is the number stored,
    // 9, and not the full length that snprintf() would report.
    EXPECT_EQ(f.fn(tm, buf, 10), 9);
    EXPECT_EQ(std::string(buf), f.full.substr(0, 9));
    // The first byte past the given size must still hold the filler.
    EXPECT_EQ(buf[10], '#');

    // With one byte there is room for the null alone, so the result is an empty string of length
    // 0.
    EXPECT_EQ(f.fn(tm, buf, 1), 0);
    EXPECT_EQ(buf[0], '\0');

    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(f.fn(tm, nullptr, 10), 0);
    // A size of 0 forbids even the terminating null, so the first byte must keep its filler.
    EXPECT_EQ(f.fn(tm, buf, 0), 0);
    EXPECT_EQ(buf[0], '#');
  }
}

TEST(LocalTime, AddsTheFixedOffsetButNeverShiftsTheMarkers) {
  // The offset is 8 hours, 28800 seconds. The sum is kept in 32 bits, so 4294967295 + 28800 wraps
  // to 28799.
  EXPECT_EQ(kq::osal::getLocalTime(1000, true), 29800u);
  EXPECT_EQ(kq::osal::getLocalTime(1000, false), 1000u);
  EXPECT_EQ(kq::osal::getLocalTime(4294967295u, true), 28799u);  // wraps

  // The string form treats 0 and 4294967295 as markers and prints them unshifted, although
  // getLocalTime() itself shifts the latter. One less, 4294967294, is ordinary: it wraps to 28798,
  // which is 07:59:58.
  const struct {
    uint32_t t;
    uint16_t base;
    bool local;
    std::string expected;
  } cases[] = {
      {0, 2000, true, "2000-01-01 00:00:00"},  // 0 is never shifted
      {1, 2000, true, "2000-01-01 08:00:01"},
      {1, 2000, false, "2000-01-01 00:00:01"},
      {4294967295u, 2000, true, "2136-02-06 06:28:15"},  // never shifted
      {4294967294u, 2000, true, "2000-01-01 07:59:58"},  // shifted, wrapped
      {1700000000, 1970, true, "2023-11-15 06:13:20"},
      {1700000000, 1970, false, "2023-11-14 22:13:20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.t) + (c.local ? " local" : " utc"));
    EXPECT_EQ(kq::osal::x_time_2string(c.t, c.base, c.local), c.expected);
    x_tm_t tm{};
    // ZelGetFormatTime() must apply the same offset and marker rules, so its record is formatted
    // and held against the same text.
    EXPECT_EQ(kq::osal::ZelGetFormatTime(c.t, tm, c.base, c.local), &tm);
    std::string text;
    kq::osal::x_time_to_default_fmt(tm, text);
    EXPECT_EQ(text, c.expected);
  }
}

TEST(SystemClock, ReadersAgreeWithThePlatformClock) {
  // Retry until no second boundary falls between the readings.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const time_t before = time(nullptr);
    const uint32_t unix_now = kq::osal::x_get_time();
    const x_tm_t fields = kq::osal::x_gettime();
    const uint32_t since2000 = kq::osal::x_get_sys_time();
    // If the second changed, the three readings may belong to different moments and cannot be
    // compared, so they are thrown away.
    if (time(nullptr) != before) continue;

    EXPECT_EQ(unix_now, static_cast<uint32_t>(before));
    // The calendar fields are compared with UTC, not with the machine's local time.
    struct tm ref {};
    gmtime_r(&before, &ref);
    EXPECT_EQ(fields.year, ref.tm_year + 1900);
    EXPECT_EQ(fields.mon, ref.tm_mon);
    EXPECT_EQ(fields.mday, ref.tm_mday);
    EXPECT_EQ(fields.hour, ref.tm_hour);
    EXPECT_EQ(fields.min, ref.tm_min);
    EXPECT_EQ(fields.sec, ref.tm_sec);
    EXPECT_EQ(fields.wday, ref.tm_wday);
    if (ref.tm_year + 1900 >= 2000 && ref.tm_year + 1900 <= 2067) {
      // Between 1970 and 2000 lie 10957 days, and 10957 * 86400 = 946684800.
      EXPECT_EQ(since2000, static_cast<uint32_t>(before) - 946684800u);
    } else {
      // Outside 2000 to 2067 the date has no valid second count, and 0 is expected as from
      // x_mktime().
      EXPECT_EQ(since2000, 0u);
    }
    // One undisturbed round of readings is enough.
    return;
  }
  FAIL() << "the clock never held still for one reading";
}

// Removes CAP_SYS_TIME from the bounding set and from the effective,
// permitted and inheritable sets of this process; true when it is gone.
bool DropSysTime() {
  if (prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) != 0) return false;
  // The pid stays 0, which means the calling thread; a freshly forked child has no other.
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  // Version 3 of the interface splits each 64-bit set into two 32-bit halves, so two elements are
  // required.
  __user_cap_data_struct data[2] = {};
  // Reading the present sets first lets the later call take away this one capability and keep the
  // rest as they were.
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const uint32_t bit = 1u << (CAP_SYS_TIME % 32);
  auto& set = data[CAP_SYS_TIME / 32];
  set.effective &= ~bit;
  set.permitted &= ~bit;
  set.inheritable &= ~bit;
  if (syscall(SYS_capset, &header, data) != 0) return false;
  // The sets are read back so that success rests on what the kernel now reports; the effective set
  // is the one it consults for permission.
  __user_cap_data_struct check[2] = {};
  if (syscall(SYS_capget, &header, check) != 0) return false;
  return (check[CAP_SYS_TIME / 32].effective & bit) == 0;
}

TEST(XSettime, RefusedWithoutTheRightToSetTheClock) {
  // A capability dropped from the bounding set cannot be regained, so this is done in a child and
  // the test process keeps its own rights.
  const auto result = kq_test::RunInChild(
      [] {
        // Never reach x_settime while the process could still set the clock.
        if (!DropSysTime()) _exit(102);
        // Today's local fields, so even a mistaken success would not move
        // the clock by more than a second.
        const time_t now = time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        const x_tm_t tm = Tm(static_cast<uint16_t>(local.tm_year + 1900),
                             static_cast<uint8_t>(local.tm_mon),
                             static_cast<uint8_t>(local.tm_mday),
                             static_cast<uint8_t>(local.tm_hour),
                             static_cast<uint8_t>(local.tm_min),
                             static_cast<uint8_t>(local.tm_sec));
        // A wrong result ends the child with 101, which keeps it apart from 102, the failed
        // preparation.
        KQ_CHILD_CHECK(kq::osal::x_settime(tm) == -1);
      },
      std::chrono::seconds(20));
  // exit_status means something only after a normal exit, so this check has to come first.
  ASSERT_TRUE(result.exited) << result.output;
  ASSERT_NE(result.exit_status, 102) << "could not drop CAP_SYS_TIME";
  EXPECT_EQ(result.exit_status, 0) << result.output;
}

// Expected texts are year, month, day, hour, minute and second joined together. An unknown month
// becomes 13, missing numbers become 0, and a value below 10 gets a leading 0, even a negative
// one: -1 turns into "0-1". Reading stops at the first part that doesn't match, so "10:x5:09"
// keeps only the hour.
TEST(BuildTime, ReadsCompilerDateAndTimeTexts) {
  const struct {
    const char* date;
    const char* time;
    std::string expected;
  } cases[] = {
      {"Mar 15 2019", "10:05:09", "20190315100509"},
      {"Jan  1 2024", "00:00:00", "20240101000000"},  // padded one-digit day
      {"Dec 31 1999", "23:59:59", "19991231235959"},
      {"Foo 1 2019", "1:2:3", "20191301010203"},        // unknown month word
      {"mar 15 2019", "10:05:09", "20191315100509"},    // case-sensitive
      {"March 15 2019", "10:05:09", "20191315100509"},  // exact match only
      {"Mar 15", "10:05", "000315100500"},  // missing parts read as 0
      {"", "", "001300000000"},
      {nullptr, nullptr, "001300000000"},
      {"Mar 15 99999999999", "10 05 09", "21474836470315100000"},  // clamped
      {"Mar -1 2019", "-1:-2:-3",
       "201903"
       "0-1"
       "0-10-20-3"},
      {"Mar 15 2019", "10:x5:09", "20190315100000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.date ? c.date : "(null)") + " / " +
                 (c.time ? c.time : "(null)"));
    EXPECT_EQ(kq::osal::x_get_build_time(c.date, c.time), c.expected);
    // Both function names must give the same text for every row.
    EXPECT_EQ(kq::osal::get_build_time(c.date, c.time), c.expected);
  }
}

TEST(BuildTime, MonthNumberIsThePositionOfTheName) {
  const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(names[i]);
    const std::string date = std::string(names[i]) + " 7 2020";
    char expected[32];
    // The index starts from 0 and the printed month from 1, so "Jan 7 2020" with "1:2:3" must give
    // 20200107010203.
    std::snprintf(expected, sizeof expected, "2020%02d07010203", i + 1);
    EXPECT_EQ(kq::osal::x_get_build_time(date.c_str(), "1:2:3"), expected);
  }
}

TEST(BuildTime, OverlongMonthWordStaysInsideItsBuffer) {
  // 31 characters fill the word; the rest of it is not a number, so the day
  // and year are not found.
  const std::string date = std::string(4096, 'M') + " 15 2019";
  // Month 13 with day and year 0 gives 001300, while the time is read from its own text and still
  // yields 010203.
  EXPECT_EQ(kq::osal::x_get_build_time(date.c_str(), "1:2:3"), "001300010203");
  // The compiler's own texts must fill the regular form: four digits for the year and two for each
  // of the other five fields.
  EXPECT_EQ(kq::osal::x_get_build_time(__DATE__, __TIME__).size(), 14u);
}

}  // namespace
