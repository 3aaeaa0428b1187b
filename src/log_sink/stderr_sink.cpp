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
#include <cstdlib>
#include <ctime>

#include "kq_log/kq_log.h"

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

// Formats the prefix into buf; returns its length.
int format_prefix(char* buf, size_t size, KQ_LOG_SEVERITY_LEVEL level,
                  const char* func, int line) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  const int n = std::snprintf(
      buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%03ld %s [%ld] %s:%d ",
      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
      local.tm_min, local.tm_sec, now.tv_nsec / 1000000L, level_name(level),
      static_cast<long>(syscall(SYS_gettid)), func != nullptr ? func : "?",
      line);
  if (n < 0) return 0;
  return static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1);
}

}  // namespace

extern "C" void x_log_entry(KQ_LOG_SEVERITY_LEVEL level, const char* func,
                            int line, const char* fmt, ...) {
  char stack_buf[1024];
  const int prefix =
      format_prefix(stack_buf, sizeof stack_buf, level, func, line);
  if (fmt == nullptr) fmt = "";

  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  const size_t room = sizeof stack_buf - static_cast<size_t>(prefix);
  int body = std::vsnprintf(stack_buf + prefix, room, fmt, args);
  va_end(args);
  if (body < 0) body = 0;

  char* line_buf = stack_buf;
  size_t length = static_cast<size_t>(prefix) + static_cast<size_t>(body);
  if (static_cast<size_t>(body) + 1 >= room) {
    // Too long for the stack buffer: try the heap, else keep the cut text.
    char* heap = static_cast<char*>(std::malloc(length + 2));
    if (heap != nullptr) {
      __builtin_memcpy(heap, stack_buf, static_cast<size_t>(prefix));
      std::vsnprintf(heap + prefix, static_cast<size_t>(body) + 1, fmt, again);
      line_buf = heap;
    } else {
      length = sizeof stack_buf - 2;
    }
  }
  va_end(again);
  line_buf[length] = '\n';
  write_all(line_buf, length + 1);
  if (line_buf != stack_buf) std::free(line_buf);
}
