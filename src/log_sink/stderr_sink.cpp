// SPDX-License-Identifier: MIT
// Stand-in sink: one line per call on standard error,
//   2026-12-20 23:59:01.123 NOTICE  [4711] Start:120 Threadname: ...
// written with a single write() so that lines from concurrent threads never
// interleave, and out of the process by the time the call returns (no stdio
// buffering), since some messages are followed by exit().
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "kq_log/kq_log.h"
#include "log_sink/sink_line.h"

namespace {

const char* level_name(KQ_LOG_SEVERITY_LEVEL level) {
  switch (level) {
    case KQ_LOG_LEVEL_ERROR:
      return "ERROR ";
    case KQ_LOG_LEVEL_NOTICE:
      return "NOTICE";
  }
  return "LEVEL?";
}

void write_all(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing log sink
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Formats the prefix into buf; returns what snprintf() returned.
int format_prefix(char* buf, size_t size, KQ_LOG_SEVERITY_LEVEL level,
                  const char* func, int line) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  return std::snprintf(
      buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%03ld %s [%ld] %s:%d ",
      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
      local.tm_min, local.tm_sec, now.tv_nsec / 1000000L, level_name(level),
      static_cast<long>(syscall(SYS_gettid)), func != nullptr ? func : "?",
      line);
}

}  // namespace

extern "C" void x_log_entry(KQ_LOG_SEVERITY_LEVEL level, const char* func,
                            int line, const char* fmt, ...) {
  kq_log_sink::SinkLine entry;
  const int prefix = format_prefix(entry.prefix_buffer(),
                                   entry.prefix_capacity(), level, func, line);
  va_list args;
  va_start(args, fmt);
  entry.Format(prefix, fmt, args);
  va_end(args);
  // The newline takes the place of the terminating NUL.
  entry.text()[entry.length()] = '\n';
  write_all(entry.text(), entry.length() + 1);
}
