// SPDX-License-Identifier: MIT
// Syslog sink: one syslog(3) call per line, level 300 as LOG_ERR and 400 as
// LOG_NOTICE (any other value as LOG_NOTICE), the text
//   Start:120 Threadname: ...
// that is the calling function's name and line, then the message.
//
// It does not call openlog(): ident, options and facility belong to the
// application, which may call openlog() itself; without it glibc uses the
// program's name and LOG_USER. glibc's syslog() takes a lock of its own, so
// concurrent calls from any thread are safe, and it has sent the line to the
// log socket by the time it returns (exit() may follow). Nothing here
// throws; a line too long for the stack buffer is formatted on the heap, or
// cut when that allocation fails.
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kq_log/kq_log.h"

namespace {

int priority_of(KQ_LOG_SEVERITY_LEVEL level) {
  return level == KQ_LOG_LEVEL_ERROR ? LOG_ERR : LOG_NOTICE;
}

}  // namespace

extern "C" void x_log_entry(KQ_LOG_SEVERITY_LEVEL level, const char* func,
                            int line, const char* fmt, ...) {
  char stack_buf[1024];
  int prefix = std::snprintf(stack_buf, sizeof stack_buf, "%s:%d ",
                             func != nullptr ? func : "?", line);
  if (prefix < 0) prefix = 0;
  if (static_cast<size_t>(prefix) >= sizeof stack_buf) {
    prefix = static_cast<int>(sizeof stack_buf - 1);
  }
  if (fmt == nullptr) fmt = "";

  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  const size_t room = sizeof stack_buf - static_cast<size_t>(prefix);
  int body = std::vsnprintf(stack_buf + prefix, room, fmt, args);
  va_end(args);
  if (body < 0) body = 0;

  char* text = stack_buf;
  if (static_cast<size_t>(body) >= room) {
    // Too long for the stack buffer: try the heap, else keep the cut text.
    const size_t length =
        static_cast<size_t>(prefix) + static_cast<size_t>(body);
    char* heap = static_cast<char*>(std::malloc(length + 1));
    if (heap != nullptr) {
      std::memcpy(heap, stack_buf, static_cast<size_t>(prefix));
      std::vsnprintf(heap + prefix, static_cast<size_t>(body) + 1, fmt, again);
      text = heap;
    }
  }
  va_end(again);
  // The text is passed as an argument, never as the format: a '%' in a
  // message stays as it is.
  syslog(priority_of(level), "%s", text);
  if (text != stack_buf) std::free(text);
}
