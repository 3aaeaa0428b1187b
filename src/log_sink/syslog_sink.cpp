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

#include "kq_log/kq_log.h"
#include "log_sink/sink_line.h"

namespace {

int priority_of(KQ_LOG_SEVERITY_LEVEL level) {
  return level == KQ_LOG_LEVEL_ERROR ? LOG_ERR : LOG_NOTICE;
}

}  // namespace

extern "C" void x_log_entry(KQ_LOG_SEVERITY_LEVEL level, const char* func,
                            int line, const char* fmt, ...) {
  kq_log_sink::SinkLine entry;
  const int prefix =
      std::snprintf(entry.prefix_buffer(), entry.prefix_capacity(), "%s:%d ",
                    func != nullptr ? func : "?", line);
  va_list args;
  va_start(args, fmt);
  entry.Format(prefix, fmt, args);
  va_end(args);
  // The text is passed as an argument, never as the format: a '%' in a
  // message stays as it is.
  syslog(priority_of(level), "%s", entry.text());
}
