// SPDX-License-Identifier: MIT
// Failure path of KQ_ASSERT.
#include "foundation/assert.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kq {
namespace osal {
namespace detail {
namespace {

void write_text(const char* text) noexcept {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, text, left);
    if (written <= 0) return;  // nothing more can be done for the message
    text += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace

void assert_failed(const char* condition, const char* file, int line,
                   const char* function) noexcept {
  // Formatted by hand: snprintf may allocate, and a broken invariant may be
  // a broken heap.
  char number[16];
  char* digit = number + sizeof(number);
  *--digit = '\0';
  unsigned value = line < 0 ? 0u : static_cast<unsigned>(line);
  do {
    *--digit = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && digit > number);
  write_text("kq_osal: assertion failed: ");
  write_text(condition);
  write_text(" in ");
  write_text(function);
  write_text(" at ");
  write_text(file);
  write_text(":");
  write_text(digit);
  write_text("\n");
  std::abort();
}

}  // namespace detail
}  // namespace osal
}  // namespace kq
