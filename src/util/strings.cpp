// SPDX-License-Identifier: MIT
#include "kq_osal/strings.h"

#include <cstdio>
#include <cstring>

namespace kq {
namespace osal {

namespace {

constexpr char kWhitespace[] = " \n\r\t";

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z');
}

}  // namespace

x_str_util::x_str_util() = default;
x_str_util::~x_str_util() = default;

bool x_str_util::startWith(const std::string& str, const std::string& prefix) {
  return str.size() >= prefix.size() &&
         str.compare(0, prefix.size(), prefix) == 0;
}

std::string& x_str_util::trim(std::string& str) {
  if (str.empty()) return str;
  str.erase(0, str.find_first_not_of(kWhitespace));  // npos erases everything
  const std::string::size_type last = str.find_last_not_of(kWhitespace);
  if (last != std::string::npos) str.erase(last + 1);
  return str;
}

// Each piece is appended as a finished std::string (push_back of a
// temporary), here and in ExecProc(): the vector's growth path is then one
// instantiation for the whole library.
void x_str_util::split(const std::string& str, char sep,
                       std::vector<std::string>& out) {
  out.clear();
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type pos = str.find(sep, start);
    if (pos == std::string::npos) break;
    out.push_back(str.substr(start, pos - start));
    start = pos + 1;
  }
  out.push_back(str.substr(start));
}

void x_str_util::split_param(const std::string& str, char sep,
                             std::vector<std::string>& out) {
  out.clear();
  std::string::size_type start = 0;
  while (start < str.size()) {
    std::string::size_type pos = str.find(sep, start);
    if (pos == std::string::npos) pos = str.size();
    if (pos > start) out.push_back(str.substr(start, pos - start));
    start = pos + 1;
  }
}

void x_str_util::toHexDumpString(uint32_t len, const void* data,
                                 std::string& out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char header[64];
  std::snprintf(header, sizeof header, "Len:%lu",
                static_cast<unsigned long>(len));
  std::string text(header);
  std::snprintf(header, sizeof header, "PTR: %jx\n",
                static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(data)));
  text += header;
  if (data != nullptr) {
    // Three characters per byte plus one line feed per sixteen bytes, sized
    // once and filled in place.
    const std::size_t start = text.size();
    text.resize(start + std::size_t{len} * 3 + len / 16);
    char* cursor = &text[start];
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (uint32_t i = 0; i < len; ++i) {
      *cursor++ = kDigits[bytes[i] >> 4];
      *cursor++ = kDigits[bytes[i] & 0x0F];
      *cursor++ = ' ';
      if (i % 16 == 15) *cursor++ = '\n';
    }
  }
  out = std::move(text);
}

std::string& replace_all(std::string& str, const std::string& from,
                         const std::string& to) {
  if (from.empty()) return str;
  // Rescanning would find the searched text inside every replacement for
  // ever; one pass over the occurrences the string holds is the only result
  // that ends.
  if (to.find(from) != std::string::npos) {
    return replace_all_distinct(str, from, to);
  }
  // Everything before an occurrence held no match before the replacement and
  // is left as it was, so a match made by the replacement starts at most
  // from.size() - 1 bytes before it. Resuming there finds the same leftmost
  // occurrence as a search from the start, without rereading the prefix.
  std::string::size_type pos = str.find(from);
  while (pos != std::string::npos) {
    str.replace(pos, from.size(), to);
    pos = str.find(from, pos >= from.size() - 1 ? pos - (from.size() - 1) : 0);
  }
  return str;
}

std::string& replace_all_distinct(std::string& str, const std::string& from,
                                  const std::string& to) {
  if (from.empty()) return str;
  std::string::size_type pos = str.find(from);
  while (pos != std::string::npos) {
    str.replace(pos, from.size(), to);
    pos = str.find(from, pos + to.size());
  }
  return str;
}

std::string& regular_str(std::string& str) {
  for (char& c : str) {
    if (!IsAsciiAlnum(static_cast<unsigned char>(c))) c = '_';
  }
  return str;
}

std::string& int2str(std::string& str, int32_t value) {
  char digits[16];
  const int n = std::snprintf(digits, sizeof digits, "%s%d",
                              value < 10 ? "0" : "", static_cast<int>(value));
  str.append(digits, static_cast<std::string::size_type>(n));
  return str;
}

int x_vsnprintf(char* buf, int32_t size, const char* fmt, va_list args) {
  if (buf == nullptr || size <= 0) return 0;
  if (size == 1) {
    buf[0] = '\0';
    return 0;
  }
  const int n = std::vsnprintf(buf, static_cast<std::size_t>(size), fmt, args);
  // vsnprintf reports the length the whole text would have had; callers want
  // what actually landed in the buffer.
  return n >= size ? size - 1 : n;
}

int x_snprintf(char* buf, int32_t size, const char* fmt, ...) {
  if (buf == nullptr || size <= 0) return 0;
  va_list args;
  va_start(args, fmt);
  const int n = x_vsnprintf(buf, size, fmt, args);
  va_end(args);
  return n;
}

}  // namespace osal
}  // namespace kq
