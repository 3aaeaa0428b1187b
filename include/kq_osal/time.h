// SPDX-License-Identifier: MIT
/// @file
/// Calendar time: conversions between second counts and calendar fields,
/// formatting, reading and setting the system clock, and build stamps.
///
/// Two scales of whole seconds in 32 bits meet here: Unix seconds (from
/// 1970-01-01 00:00:00 UTC, x_get_time()) and 2000-based seconds (from
/// 2000-01-01 00:00:00; x_mktime() accepts only the years 2000 to 2067).
/// The calendar rule: every year divisible by four is a leap year (2100
/// included). Weekdays run 0 = Sunday to 6 = Saturday. Local time is a fixed
/// offset of +28800 s. Months are counted from 0 in x_tm_t and printed from 1.
///
/// Thread safety: every function keeps no state; any thread may call them.
/// Nothing here logs; a failure shows only in the result.
#ifndef KQ_OSAL_TIME_H
#define KQ_OSAL_TIME_H

#include <cstdint>
#include <string>

#include "kq_osal/export.h"

namespace kq {
namespace osal {

/// Calendar record.
struct x_tm_t {
  uint8_t sec;    ///< 0-59
  uint8_t min;    ///< 0-59
  uint8_t hour;   ///< 0-23
  uint8_t wday;   ///< 0 = Sunday ... 6 = Saturday
  uint8_t mday;   ///< 1-31
  uint8_t mon;    ///< 0 = January ... 11 = December
  uint16_t year;  ///< full year, such as 2024
};

/// 2000-based seconds of @p tm (years 2000-2067) and writes its weekday;
/// 0, with @p tm untouched, when a field is out of range or @p tm is null.
/// The day is not checked against its month: 31 February 2001 counts as
/// 3 March 2001. A valid 2000-01-01 00:00:00 also gives 0.
KQ_OSAL_API uint32_t x_mktime(x_tm_t* tm);
/// Fills every field of @p tm from @p t seconds after 00:00:00 on 1 January
/// of @p base_year (the year kept in 16 bits); returns @p tm, or null and
/// does nothing when @p tm is null.
KQ_OSAL_API x_tm_t* x_gmtime(x_tm_t* tm, uint32_t t, uint16_t base_year);
/// x_mktime() of a six-byte record: years since 2000, month from 0, day,
/// hour, minute, second.
KQ_OSAL_API uint32_t x_get_time_t(const uint8_t* date);
/// Splits 2000-based seconds into year, month (1-12), day, hour, minute,
/// second.
KQ_OSAL_API void x_utc_to_tms(uint32_t t, uint32_t& year, uint32_t& month,
                              uint32_t& day, uint32_t& hour, uint32_t& minute,
                              uint32_t& second);
/// Appends "YYYY-MM-DD hh:mm:ss" to @p out; returns 0.
KQ_OSAL_API int x_time_to_default_fmt(x_tm_t tm, std::string& out);
/// Prints "YYYY-MM-DD hh:mm:ss" into @p buf through x_snprintf(); returns
/// the characters stored (0 for a null buffer or size 0). Sizes beyond
/// INT32_MAX are taken as INT32_MAX.
KQ_OSAL_API int x_time_to_default_fmt(x_tm_t tm, char* buf, uint32_t size);
/// Appends "YYYYMMDDhhmmss" to @p out; returns 0.
KQ_OSAL_API int x_time_to_yyyyxxss_fmt(x_tm_t tm, std::string& out);
/// Prints "YYYYMMDDhhmmss" into @p buf, as the form above.
KQ_OSAL_API int x_time_to_yyyyxxss_fmt(x_tm_t tm, char* buf, uint32_t size);
/// Sets the system clock from @p tm read as local time by mktime(), which
/// normalises fields out of range: 0, or -1 when the system refuses (for
/// example without CAP_SYS_TIME) or mktime() cannot convert the fields. The
/// record has no daylight-saving flag, so the zone's rules decide it.
KQ_OSAL_API int x_settime(x_tm_t tm);
/// Unix seconds now.
KQ_OSAL_API uint32_t x_get_time();
/// UTC calendar fields of now.
KQ_OSAL_API x_tm_t x_gettime();
/// @p t + 28800 (wrapping) when @p local, else @p t.
KQ_OSAL_API uint32_t getLocalTime(uint32_t t, bool local);
/// x_gmtime() of @p t, shifted to local time when asked; 0 and 0xFFFFFFFF are
/// never shifted. Returns &tm.
KQ_OSAL_API x_tm_t* ZelGetFormatTime(uint32_t t, x_tm_t& tm, uint16_t base_year,
                                     bool local);
/// "YYYY-MM-DD hh:mm:ss" of ZelGetFormatTime(t, ..., base_year, local).
KQ_OSAL_API std::string x_time_2string(uint32_t t, uint16_t base_year,
                                       bool local);
/// 2000-based seconds now; 0 outside the years 2000-2067.
KQ_OSAL_API uint32_t x_get_sys_time();
/// "YYYYMMDDhhmmss" from compiler-style texts such as __DATE__ and __TIME__
/// ("Mar 15 2019", "10:05:09"), each part printed by int2str(); month 13
/// when the month word is not one of "Jan" ... "Dec" exactly. Any text is
/// safe: the month word is read as at most 31 characters, a number the text
/// does not supply is 0 (so "" gives "001300000000"), numbers beyond the int
/// range are clamped to it, and a null text reads as an empty one.
KQ_OSAL_API std::string x_get_build_time(const char* date, const char* time);
/// Same as x_get_build_time().
KQ_OSAL_API std::string get_build_time(const char* date, const char* time);

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_TIME_H
