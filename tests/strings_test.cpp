// SPDX-License-Identifier: MIT
#include "kq_osal/strings.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kq::osal::x_str_util;
using Fields = std::vector<std::string>;

// Runs string helpers over small tables of inputs and expected results, tracing each row's data so
// that a failure points at its row. Helpers that edit a string in place are also checked to return
// a reference to that same string. Those that fill an output argument start from stale contents,
// which shows that they replace rather than append. The bounded formatters at the end are checked
// for both their return value and the bytes they leave in the buffer.
TEST(StartWith, ComparesOnlyThePrefixLength) {
  const struct {
    std::string str, prefix;
    bool expected;
  } cases[] = {
      {"abc", "", true},    {"abc", "a", true},   {"abc", "abc", true},
      {"ab", "abc", false}, {"abc", "b", false},  {"", "", true},
      {"", "a", false},     {"aBc", "ab", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.str + "' / '" + c.prefix + "'");
    EXPECT_EQ(x_str_util::startWith(c.str, c.prefix), c.expected);
  }
}

TEST(Trim, RemovesTheFourWhitespaceBytesFromBothEndsOnly) {
  const struct {
    std::string in, expected;
  } cases[] = {
      {" \t hello world\r\n", "hello world"},
      {"hello", "hello"},
      {"", ""},
      {" \n\r\t ", ""},
      {"\va\f", "\va\f"},  // vertical tab and form feed are not in the set
      {"  a  b  ", "a  b"},
      {"x\n", "x"},
      {"\nx", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.in + "'");
    // The rows are const and trim edits its argument, so each row works on a copy.
    std::string s = c.in;
    std::string& result = x_str_util::trim(s);
    EXPECT_EQ(&result, &s);
    EXPECT_EQ(s, c.expected);
  }
}

// split gives one field more than there are separators: ",a,,b," has four commas and yields five
// fields, and an empty input yields one empty field. split_param yields no field at all for that
// input. The row with a NUL separator passes an explicit length, because the literal would
// otherwise end at its first NUL.
TEST(Split, KeepsEveryFieldAndSplitParamDropsEmptyOnes) {
  const struct {
    std::string in;
    char sep;
    Fields split, split_param;
  } cases[] = {
      {"a,,b,", ',', {"a", "", "b", ""}, {"a", "b"}},
      {",a,,b,", ',', {"", "a", "", "b", ""}, {"a", "b"}},
      {"", ',', {""}, {}},
      {",,,", ',', {"", "", "", ""}, {}},
      {"abc", ',', {"abc"}, {"abc"}},
      {" a , b ", ',', {" a ", " b "}, {" a ", " b "}},  // fields not trimmed
      {"k=v;x=y", ';', {"k=v", "x=y"}, {"k=v", "x=y"}},
      {std::string("a\0b", 3), '\0', {"a", "b"}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.in + "'");
    Fields out{"stale", "elements"};
    x_str_util::split(c.in, c.sep, out);
    EXPECT_EQ(out, c.split);
    out = {"stale"};
    x_str_util::split_param(c.in, c.sep, out);
    EXPECT_EQ(out, c.split_param);
  }
}

// Builds the expected first line at run time, because the address of the dumped array can differ
// between runs.
std::string Header(uint32_t len, const void* data) {
  char text[64];
  std::snprintf(text, sizeof text, "Len:%uPTR: %jx\n", len,
                static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(data)));
  return text;
}

TEST(ToHexDumpString, PrintsHeaderAndSixteenUpperCaseGroupsPerLine) {
  unsigned char bytes[40];
  // Multiplying by 17 repeats the hex digit (1 gives 11, 15 gives FF); from 16 on the cast keeps
  // the low byte, so 16 * 17 = 272 = 0x110 becomes 10 and starts the second row.
  for (unsigned i = 0; i < sizeof bytes; ++i)
    bytes[i] = static_cast<unsigned char>(i * 17);
  const std::string row1 = "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF \n";
  const std::string row2 = "10 21 32 43 54 65 76 87 98 A9 BA CB DC ED FE 0F \n";
  // A byte takes three characters, trailing space included, and the newline comes only after a
  // sixteenth byte: 15 bytes give 45 characters and no line end.
  const struct {
    uint32_t len;
    std::string body;
  } cases[] = {
      {0, ""},           {1, "00 "},
      {3, "00 11 22 "},  {15, row1.substr(0, 45)},
      {16, row1},        {17, row1 + "10 "},
      {32, row1 + row2}, {33, row1 + row2 + "20 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    std::string out = "replaced, not appended to";
    x_str_util::toHexDumpString(c.len, bytes, out);
    EXPECT_EQ(out, Header(c.len, bytes) + c.body);
  }
}

TEST(ToHexDumpString, HeaderShowsTheAddressInLowerCaseHex) {
  // A made-up address will do, since a length of zero leaves no bytes to dump.
  const auto* address = reinterpret_cast<const void*>(uintptr_t{0x1234ABCD});
  std::string out;
  x_str_util::toHexDumpString(0, address, out);
  EXPECT_EQ(out, "Len:0PTR: 1234abcd\n");
}

TEST(ToHexDumpString, NullDataGivesTheHeaderAlone) {
  std::string out = "old";
  // The header still reports the requested length of 5, although no bytes follow.
  x_str_util::toHexDumpString(5, nullptr, out);
  EXPECT_EQ(out, "Len:5PTR: 0\n");
}

struct ReplaceCase {
  std::string str, from, to, all, distinct;
};

// replace_all also replaces matches that a replacement creates: "aaaa" with "aa" to "a" shrinks to
// "aaa", "aa" and then "a", while the single pass replaces two pairs and stops at "aa". In "aab"
// with "ab" to "b", the new match starts one position before the old one, so rescanning only from
// the replacement onward would miss it. A replacement that contains the searched text must still
// terminate.
TEST(Replace, RescanningAndSinglePassVariants) {
  const ReplaceCase cases[] = {
      {"x-y-z", "-", "+", "x+y+z", "x+y+z"},
      {"aaaa", "aa", "a", "a", "aa"},
      {"ab", "b", "bb", "abb", "abb"},
      {"abc", "", "X", "abc", "abc"},  // empty searched text: unchanged
      {"", "a", "b", "", ""},
      {"hello", "xyz", "q", "hello", "hello"},
      {"abab", "ab", "", "", ""},
      {"aabb", "ab", "", "", "ab"},  // removal joins a new occurrence
      {"a.b.c", ".", "..", "a..b..c", "a..b..c"},  // replacement holds it
      {"aaa", "a", "a", "aaa", "aaa"},
      {"xabcx", "abc", "ab", "xabx", "xabx"},
      {"aab", "ab", "b", "b", "ab"},  // new match begins before the old one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.str + "' '" + c.from + "' -> '" + c.to + "'");
    std::string s = c.str;
    EXPECT_EQ(&kq::osal::replace_all(s, c.from, c.to), &s);
    EXPECT_EQ(s, c.all);
    // The first call changed s, so the second variant needs the original text again.
    s = c.str;
    EXPECT_EQ(&kq::osal::replace_all_distinct(s, c.from, c.to), &s);
    EXPECT_EQ(s, c.distinct);
  }
}

// Each other byte becomes one underscore, so a two-byte letter gives two. Bytes from 0x80 up are
// negative where char is signed, so the rows include both 0x80 and 0xFF.
TEST(RegularStr, KeepsOnlyAsciiLettersAndDigits) {
  const struct {
    std::string in, expected;
  } cases[] = {
      {"a-b c.1", "a_b_c_1"},
      {"Az09", "Az09"},
      {"\xC3\xA9", "__"},  // a two-byte UTF-8 letter
      {"_", "_"},
      {std::string("\0\x7F\x80\xFF", 4), "____"},
      {"@[`{/:", "______"},  // the neighbours of the letter and digit ranges
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string s = c.in;
    EXPECT_EQ(&kq::osal::regular_str(s), &s);
    EXPECT_EQ(s, c.expected);
  }
}

// The zero goes in front of the sign, and every negative value counts as below ten: -3 gives
// "0-3".
TEST(Int2Str, AppendsWithALeadingZeroBelowTen) {
  const struct {
    std::string before;
    int32_t value;
    std::string expected;
  } cases[] = {
      {"", 7, "07"},
      {"", 0, "00"},
      {"", 9, "09"},
      {"", 10, "10"},
      {"", 12, "12"},
      {"", -3, "0-3"},
      {"x", 5, "x05"},
      {"", INT32_MAX, "2147483647"},
      {"", INT32_MIN, "0-2147483648"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string s = c.before;
    EXPECT_EQ(&kq::osal::int2str(s, c.value), &s);
    EXPECT_EQ(s, c.expected);
  }
}

// The size includes the terminator and the result counts stored characters: size 4 stores "123"
// and returns 3, where the standard snprintf would return the full length of 5.
TEST(XSnprintf, ReturnsWhatWasStoredAndAlwaysTerminates) {
  const struct {
    int32_t size;
    int expected_result;
    std::string expected_text;
  } cases[] = {
      {4, 3, "123"},     {5, 4, "1234"}, {6, 5, "12345"},
      {100, 5, "12345"}, {2, 1, "1"},    {1, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    char buf[128];
    // The filler makes a write at index size visible; the array is larger than the largest size
    // tested, so that index stays inside it.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(kq::osal::x_snprintf(buf, c.size, "%d", 12345),
              c.expected_result);
    EXPECT_EQ(std::string(buf), c.expected_text);
    EXPECT_EQ(buf[c.size], '#') << "wrote past the buffer";
  }
}

TEST(XSnprintf, NullBufferOrNonPositiveSizeTouchesNothing) {
  char buf[8] = "keep";
  EXPECT_EQ(kq::osal::x_snprintf(nullptr, 8, "%d", 1), 0);
  EXPECT_EQ(kq::osal::x_snprintf(buf, 0, "%d", 1), 0);
  // Converted to size_t unchecked, a negative size would become a huge limit.
  EXPECT_EQ(kq::osal::x_snprintf(buf, -5, "%d", 1), 0);
  EXPECT_STREQ(buf, "keep");
}

// A va_list has to come from a variadic function, hence this wrapper. The 3 and 4 are the
// positions of fmt and of the first variadic argument.
int CallVsnprintf(char* buf, int32_t size, const char* fmt, ...)
    KQ_OSAL_PRINTF_FORMAT(3, 4);
int CallVsnprintf(char* buf, int32_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = kq::osal::x_vsnprintf(buf, size, fmt, args);
  va_end(args);
  return n;
}

TEST(XVsnprintf, SameContractAsXSnprintf) {
  char buf[8];
  EXPECT_EQ(CallVsnprintf(buf, sizeof buf, "%s-%d", "abc", 42), 6);
  EXPECT_STREQ(buf, "abc-42");
  // The buffer still holds "abc-42", so the terminator must land on the old '-' at index 3 for the
  // text to read "abc".
  EXPECT_EQ(CallVsnprintf(buf, 4, "%s-%d", "abc", 42), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(CallVsnprintf(buf, 1, "%s", "abc"), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(CallVsnprintf(nullptr, 4, "%s", "abc"), 0);
}

}  // namespace
