// SPDX-License-Identifier: MIT
// libFuzzer target for the calendar functions: no input may give a field out
// of its range, and every valid record and second count must round-trip.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fuzz_check.h"
#include "kq_osal/time.h"
#include "support/calendar.h"

namespace {

using kq::osal::x_tm_t;
using kq_test::MonthLength;

// Counted from 2000-01-01: the years 2000 to 2067 hold 68 * 365 + 17 leap days = 24837 days, and
// 24837 * 86400 - 1 gives this value.
constexpr uint32_t kLargest2000 = 2145916799u;  // 2067-12-31 23:59:59

void CheckFieldsInRange(const x_tm_t& tm) {
  FUZZ_CHECK(tm.sec < 60);
  FUZZ_CHECK(tm.min < 60);
  FUZZ_CHECK(tm.hour < 24);
  FUZZ_CHECK(tm.wday < 7);
  FUZZ_CHECK(tm.mon < 12);
  FUZZ_CHECK(tm.mday >= 1 && tm.mday <= MonthLength(tm.year, tm.mon));
}

// Compares whole objects byte by byte, so wday and any padding count too.
bool Same(const x_tm_t& a, const x_tm_t& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

void CheckSecondCount(uint32_t t, uint16_t base) {
  x_tm_t tm;
  // A field that x_gmtime leaves unwritten keeps 0xA5 (165), which is out of range for the second,
  // minute, hour, day and month checks.
  std::memset(&tm, 0xA5, sizeof tm);
  FUZZ_CHECK(kq::osal::x_gmtime(&tm, t, base) == &tm);
  CheckFieldsInRange(tm);

  x_tm_t from2000{};
  kq::osal::x_gmtime(&from2000, t, 2000);
  CheckFieldsInRange(from2000);
  // Larger counts run past 2067, the last year x_mktime is expected to accept, so only smaller
  // ones must round-trip. Working on a copy lets Same() show that x_mktime left every field, wday
  // included, as x_gmtime set it.
  if (t <= kLargest2000) {
    x_tm_t copy = from2000;
    FUZZ_CHECK(kq::osal::x_mktime(&copy) == t);
    FUZZ_CHECK(Same(copy, from2000));
  }

  // Until 2100-03-01 the every-fourth-year rule agrees with the platform.
  if (t < 4107542400u) {
    x_tm_t tm1970{};
    kq::osal::x_gmtime(&tm1970, t, 1970);
    const time_t now = static_cast<time_t>(t);
    struct tm ref {};
    FUZZ_CHECK(gmtime_r(&now, &ref) != nullptr);
    FUZZ_CHECK(tm1970.year == ref.tm_year + 1900 && tm1970.mon == ref.tm_mon &&
               tm1970.mday == ref.tm_mday && tm1970.hour == ref.tm_hour &&
               tm1970.min == ref.tm_min && tm1970.sec == ref.tm_sec &&
               tm1970.wday == ref.tm_wday);
  }

  // Month f[1] counts from 1 while mon counts from 0, so January compares 1 with 0 + 1.
  uint32_t f[6];
  kq::osal::x_utc_to_tms(t, f[0], f[1], f[2], f[3], f[4], f[5]);
  FUZZ_CHECK(f[0] == from2000.year && f[1] == from2000.mon + 1u &&
             f[2] == from2000.mday && f[3] == from2000.hour &&
             f[4] == from2000.min && f[5] == from2000.sec);

  // The low bit of t selects local time, so both settings get exercised without drawing more
  // input.
  const bool local = (t & 1) != 0;
  x_tm_t shown{};
  kq::osal::ZelGetFormatTime(t, shown, base, local);
  CheckFieldsInRange(shown);
  const std::string text = kq::osal::x_time_2string(t, base, local);
  FUZZ_CHECK(text.size() >= 19 && text.size() <= 31);
}

void CheckRecord(const x_tm_t& record, FuzzedDataProvider& in) {
  x_tm_t tm = record;
  const uint32_t t = kq::osal::x_mktime(&tm);
  // Validity is by field range alone: 2001-02-30 passes here although no such day exists. wday is
  // left out because x_mktime must produce a value below 7 whatever the record held.
  const bool valid = record.year >= 2000 && record.year <= 2067 &&
                     record.mon <= 11 && record.mday >= 1 &&
                     record.mday <= 31 && record.hour <= 23 &&
                     record.min <= 59 && record.sec <= 59;
  if (!valid) {
    // Zero is also the right count for 2000-01-01 00:00:00, so rejection can't be told from t
    // alone; valid is worked out from the record instead.
    FUZZ_CHECK(t == 0);
    FUZZ_CHECK(Same(tm, record));
  } else {
    FUZZ_CHECK(t <= kLargest2000);
    FUZZ_CHECK(tm.wday < 7);
    x_tm_t back{};
    kq::osal::x_gmtime(&back, t, 2000);
    CheckFieldsInRange(back);
    FUZZ_CHECK(back.wday == tm.wday);
    // A day past the month's end, such as 30 February, comes back as a different date, so only
    // real dates must match field by field.
    if (record.mday <= MonthLength(record.year, record.mon)) {
      FUZZ_CHECK(Same(back, tm));
    }
    const uint8_t bytes[6] = {static_cast<uint8_t>(record.year - 2000),
                              record.mon,
                              record.mday,
                              record.hour,
                              record.min,
                              record.sec};
    FUZZ_CHECK(kq::osal::x_get_time_t(bytes) == t);
  }

  std::string text;
  // The formatters get the record even when it is invalid, so a month of 255 must still return 0.
  FUZZ_CHECK(kq::osal::x_time_to_default_fmt(record, text) == 0);
  FUZZ_CHECK(kq::osal::x_time_to_yyyyxxss_fmt(record, text) == 0);
  FUZZ_CHECK(text.size() <= 62);

  // At most 40 of the 48 bytes are offered, so at least 8 '#' bytes remain behind the claimed size
  // to reveal an overrun.
  const uint32_t size = in.ConsumeIntegralInRange<uint32_t>(0, 40);
  char buf[48];
  std::memset(buf, '#', sizeof buf);
  const int n = kq::osal::x_time_to_default_fmt(record, buf, size);
  // The result must stay below size, leaving room for a terminator: size 20 allows at most 19.
  FUZZ_CHECK(n >= 0 && (size == 0 ? n == 0 : static_cast<uint32_t>(n) < size));
  for (std::size_t i = size; i < sizeof buf; ++i) FUZZ_CHECK(buf[i] == '#');
  const int m = kq::osal::x_time_to_yyyyxxss_fmt(record, buf, size);
  FUZZ_CHECK(m >= 0 && (size == 0 ? m == 0 : static_cast<uint32_t>(m) < size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Exhausted input yields zeros, so even empty data runs both checks.
  const uint32_t t = in.ConsumeIntegral<uint32_t>();
  const uint16_t base = in.ConsumeIntegral<uint16_t>();
  CheckSecondCount(t, base);

  x_tm_t record{};
  record.sec = in.ConsumeIntegral<uint8_t>();
  record.min = in.ConsumeIntegral<uint8_t>();
  record.hour = in.ConsumeIntegral<uint8_t>();
  record.wday = in.ConsumeIntegral<uint8_t>();
  record.mday = in.ConsumeIntegral<uint8_t>();
  record.mon = in.ConsumeIntegral<uint8_t>();
  // Mostly years near the valid range, sometimes any year at all.
  record.year = in.ConsumeBool()
                    ? in.ConsumeIntegralInRange<uint16_t>(1995, 2072)
                    : in.ConsumeIntegral<uint16_t>();
  CheckRecord(record, in);
  return 0;
}
