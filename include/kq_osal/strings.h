// SPDX-License-Identifier: MIT
/// @file
/// String helpers on byte strings: prefix test, trimming, splitting, a hex
/// dump, two ways of replacing text, identifier-safe reduction, zero-padded
/// decimal appending and bounded formatted printing.
///
/// Thread safety: nothing here keeps state; any thread may call everything on
/// strings it does not share.
#ifndef KQ_OSAL_STRINGS_H
#define KQ_OSAL_STRINGS_H

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "kq_osal/export.h"

namespace kq {
namespace osal {

/// Scope for the static string operations; an object holds nothing.
///
/// Characters are bytes; no encoding is interpreted. Operations that capture
/// or split clear their output first; int2str() appends.
///
/// Thread safety: no operation keeps state; any thread may call every one at
/// the same time, on strings it does not share with another thread.
class KQ_OSAL_API x_str_util {
 public:
  x_str_util();
  ~x_str_util();

  /// True when @p str begins with @p prefix (an empty prefix always matches).
  static bool startWith(const std::string& str, const std::string& prefix);
  /// Removes " \n\r\t" from both ends, in place; returns @p str.
  static std::string& trim(std::string& str);
  /// Splits at every @p sep, keeping empty fields: one element more than
  /// there are separators.
  static void split(const std::string& str, char sep,
                    std::vector<std::string>& out);
  /// Splits at @p sep and drops empty fields.
  static void split_param(const std::string& str, char sep,
                          std::vector<std::string>& out);
  /// Replaces @p out with a header line "Len:<len>PTR: <hex address>" and the
  /// @p len bytes at @p data as "%02X ", a line feed after every sixteenth.
  /// @p data must hold @p len readable bytes; a null @p data gives the header
  /// alone.
  static void toHexDumpString(uint32_t len, const void* data, std::string& out);
};

/// Replaces every occurrence of @p from, searching again from the start after
/// each replacement (so "aaaa", "aa" -> "a" gives "a"); returns @p str.
/// An empty @p from leaves @p str unchanged. A @p to that contains @p from
/// would be searched again for ever, so then every occurrence that @p str
/// held is replaced once: the result of replace_all_distinct(). Beware that
/// a longer @p to can recreate @p from across its edges and make the string
/// grow very fast ("aab", "ab" -> "bbaa" never ends before memory does).
KQ_OSAL_API std::string& replace_all(std::string& str, const std::string& from,
                                     const std::string& to);
/// Replaces every occurrence of @p from that @p str holds; replaced text is
/// never searched again ("aaaa", "aa" -> "a" gives "aa"); returns @p str.
/// An empty @p from leaves @p str unchanged.
KQ_OSAL_API std::string& replace_all_distinct(std::string& str,
                                              const std::string& from,
                                              const std::string& to);
/// Replaces every byte that is not an ASCII letter or digit by '_', the
/// underscore and every byte of 128 or more included; returns @p str.
KQ_OSAL_API std::string& regular_str(std::string& str);
/// Appends @p value in decimal, with a leading "0" for values below 10
/// (negative ones too: -3 appends "0-3"); returns @p str.
KQ_OSAL_API std::string& int2str(std::string& str, int32_t value);

/// Bounded printf: never writes past @p size bytes, always terminates when it
/// writes, and returns the number of characters actually stored (0 for a
/// null buffer or a size below 1, touching nothing; a negative result of
/// vsnprintf() is passed on).
KQ_OSAL_API int x_snprintf(char* buf, int32_t size, const char* fmt, ...)
    KQ_OSAL_PRINTF_FORMAT(3, 4);
/// x_snprintf() with a va_list.
KQ_OSAL_API int x_vsnprintf(char* buf, int32_t size, const char* fmt,
                            va_list args) KQ_OSAL_PRINTF_FORMAT(3, 0);

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_STRINGS_H
