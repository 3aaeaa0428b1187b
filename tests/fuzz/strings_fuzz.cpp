// SPDX-License-Identifier: MIT
// libFuzzer target for the string helpers and bounded printing: every call
// must stay inside its buffers, end, and keep the documented invariants.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "kq_osal/strings.h"
#include "kq_osal/time.h"

namespace {

using kq::osal::x_str_util;

// Feeds fuzzer-chosen input to the string, printing, hex-dump and build-time helpers and checks
// properties that must hold for each result. The entry point wraps the raw bytes in a
// FuzzedDataProvider, draws a number to pick one of five checks, and lets that check draw its own
// arguments from what is left. The order and ranges of the draws decide what a saved input means,
// so changing them changes what an existing corpus exercises. The checks share no state, so a
// failure depends on the current input alone.
bool IsWhitespace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// One pass that never searches replaced text, written independently.
std::string ReplaceOnce(const std::string& str, const std::string& from,
                        const std::string& to) {
  // An empty search text would match everywhere and advance i by 0, so the loop would never end.
  if (from.empty()) return str;
  std::string out;
  std::size_t i = 0;
  while (i < str.size()) {
    if (str.compare(i, from.size(), from) == 0) {
      out += to;
      // Skips the whole match, so matches never overlap: "aa" in "aaa" is replaced once and the
      // last 'a' is kept.
      i += from.size();
    } else {
      out += str[i++];
    }
  }
  return out;
}

void CheckPrint(FuzzedDataProvider& in) {
  const int32_t size = in.ConsumeIntegralInRange<int32_t>(-4, 300);
  const std::string arg = in.ConsumeRandomLengthString(400);
  const int value = in.ConsumeIntegral<int>();
  // The 16 bytes beyond the largest size drawn stay '#', so a write past the end shows up even at
  // size 300.
  char buf[300 + 16];
  std::memset(buf, '#', sizeof buf);
  char* const target = in.ConsumeBool() ? buf : nullptr;

  char expected[512];
  // The reference is never cut: at most 400 characters, the bar and 11 for the int make 412, below
  // 512.
  const int full =
      std::snprintf(expected, sizeof expected, "%s|%d", arg.c_str(), value);
  const int n = kq::osal::x_snprintf(target, size, "%s|%d", arg.c_str(), value);

  if (target == nullptr || size <= 0) {
    FUZZ_CHECK(n == 0);
  } else {
    // With size 5 and "abc|12", full is 6, so stored is 4: "abc|" and then the terminator at index
    // 4.
    const int stored = full < size ? full : size - 1;
    FUZZ_CHECK(n == stored);
    FUZZ_CHECK(buf[stored] == '\0');
    FUZZ_CHECK(std::memcmp(buf, expected, static_cast<std::size_t>(stored)) ==
               0);
  }
  // Bytes below size may hold anything after the terminator. With a null target or a size of 0 or
  // less, the whole buffer must be untouched.
  const std::size_t untouched =
      size > 0 && target ? static_cast<std::size_t>(size) : 0;
  for (std::size_t i = untouched; i < sizeof buf; ++i)
    FUZZ_CHECK(buf[i] == '#');
}

void CheckReplace(FuzzedDataProvider& in) {
  const std::string str = in.ConsumeRandomLengthString(256);
  const std::string from = in.ConsumeRandomLengthString(8);
  const std::string to = in.ConsumeRandomLengthString(8);

  std::string distinct = str;
  kq::osal::replace_all_distinct(distinct, from, to);
  FUZZ_CHECK(distinct == ReplaceOnce(str, from, to));

  // Rescanning with a replacement longer than the searched text can grow
  // the string without bound (ab -> bbaa on aab): the cost the caller asks
  // for, not a defect, so only replacements that cannot grow it, or that
  // contain the searched text (a single pass then), are checked here.
  const bool contains = !from.empty() && to.find(from) != std::string::npos;
  if (!contains && to.size() > from.size()) return;
  std::string all = str;
  kq::osal::replace_all(all, from, to);
  if (from.empty()) {
    FUZZ_CHECK(all == str);
  } else if (contains) {
    // Here the rescanning form must give the same text as the single pass.
    FUZZ_CHECK(all == distinct);
  } else {
    FUZZ_CHECK(all.find(from) == std::string::npos);
    FUZZ_CHECK(all.size() <= str.size());
  }
}

void CheckSplitAndTrim(FuzzedDataProvider& in) {
  const char sep = in.ConsumeIntegral<char>();
  const std::string str = in.ConsumeRandomLengthString(256);

  // The old entry must disappear, which shows that split replaces the vector's contents instead of
  // appending.
  std::vector<std::string> fields{"stale"};
  x_str_util::split(str, sep, fields);
  std::string joined;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) joined += sep;
    joined += fields[i];
    FUZZ_CHECK(fields[i].find(sep) == std::string::npos);
  }
  FUZZ_CHECK(joined == str);
  // Empty fields count: "a,,b" split at ',' gives three, and an empty string gives one empty
  // field.
  FUZZ_CHECK(fields.size() ==
             static_cast<std::size_t>(std::count(str.begin(), str.end(), sep)) +
                 1);

  // Unlike split, this drops empty fields, so "a,,b" gives "a" and "b", which join to the input
  // without its separators.
  x_str_util::split_param(str, sep, fields);
  std::string without_sep;
  for (char c : str) {
    if (c != sep) without_sep += c;
  }
  std::string concatenated;
  for (const auto& f : fields) {
    FUZZ_CHECK(!f.empty());
    FUZZ_CHECK(f.find(sep) == std::string::npos);
    concatenated += f;
  }
  FUZZ_CHECK(concatenated == without_sep);

  std::string trimmed = str;
  x_str_util::trim(trimmed);
  FUZZ_CHECK(trimmed.empty() ||
             (!IsWhitespace(trimmed.front()) && !IsWhitespace(trimmed.back())));
  // Trimming may only cut the ends, so the result must still occur in the input in one piece.
  FUZZ_CHECK(str.find(trimmed) != std::string::npos);

  FUZZ_CHECK(x_str_util::startWith(str, str.substr(0, str.size() / 2)));

  std::string regular = str;
  kq::osal::regular_str(regular);
  FUZZ_CHECK(regular.size() == str.size());
  for (char c : regular) {
    FUZZ_CHECK(c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
               (c >= 'a' && c <= 'z'));
  }

  std::string number = str;
  kq::osal::int2str(number, in.ConsumeIntegral<int32_t>());
  // The number is appended: the old text has to survive as a prefix.
  FUZZ_CHECK(number.compare(0, str.size(), str) == 0);
  FUZZ_CHECK(number.size() >= str.size() + 2);
}

void CheckHexDump(FuzzedDataProvider& in) {
  const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(200);
  const auto len = static_cast<uint32_t>(bytes.size());
  std::string out = "stale";
  x_str_util::toHexDumpString(len, bytes.data(), out);
  const std::size_t header = out.find('\n');
  FUZZ_CHECK(header != std::string::npos);
  FUZZ_CHECK(out.compare(0, 4, "Len:") == 0);
  // After the header line come three characters per byte and one more per full 16 bytes: 20 bytes
  // give 60 + 1.
  FUZZ_CHECK(out.size() == header + 1 + 3 * std::size_t{len} + len / 16);
}

void CheckBuildTime(FuzzedDataProvider& in) {
  const std::string date = in.ConsumeRandomLengthString(128);
  const std::string time = in.ConsumeRandomLengthString(64);
  const std::string stamp =
      kq::osal::x_get_build_time(date.c_str(), time.c_str());
  // Holds for malformed dates and times too, since both arguments are arbitrary text.
  FUZZ_CHECK(stamp.size() >= 12);
  for (char c : stamp) FUZZ_CHECK((c >= '0' && c <= '9') || c == '-');
  FUZZ_CHECK(stamp == kq::osal::get_build_time(date.c_str(), time.c_str()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      CheckPrint(in);
      break;
    case 1:
      CheckReplace(in);
      break;
    case 2:
      CheckSplitAndTrim(in);
      break;
    case 3:
      CheckHexDump(in);
      break;
    default:
      CheckBuildTime(in);
      break;
  }
  return 0;
}
