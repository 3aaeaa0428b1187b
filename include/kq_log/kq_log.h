// SPDX-License-Identifier: MIT
/// @file
/// The one entry point of the logging library that libkq_osal writes every
/// diagnostic through.
///
/// libkq_osal calls x_log_entry() and never defines it. Link kq::log (a
/// stand-in that writes one line per call to standard error), or define the
/// function yourself in the application to send the lines anywhere else.
/// Calls come from any thread at the same time, from destructors and from
/// exception handlers: an implementation must accept concurrent calls, must
/// not throw, and must have the line out (or safe from loss at exit()) by the
/// time it returns, since two messages are followed by exit().
#ifndef KQ_LOG_KQ_LOG_H
#define KQ_LOG_KQ_LOG_H

#if defined(__GNUC__) || defined(__clang__)
/// Marks the exported entry point.
#define KQ_LOG_API __attribute__((visibility("default")))
/// Lets the compiler check the format against its arguments.
#define KQ_LOG_PRINTF_FORMAT(fmt_index, first_arg) \
  __attribute__((format(printf, fmt_index, first_arg)))
#else
#define KQ_LOG_API
#define KQ_LOG_PRINTF_FORMAT(fmt_index, first_arg)
#endif

/// Severity of a log line. libkq_osal uses only these two values.
typedef enum KQ_LOG_SEVERITY_LEVEL {
  KQ_LOG_LEVEL_ERROR = 300,  ///< refusals, failures, caught exceptions
  KQ_LOG_LEVEL_NOTICE = 400  ///< executor start/end lines, signal reports
} KQ_LOG_SEVERITY_LEVEL;

#ifdef __cplusplus
extern "C" {
#endif

/// Writes one log line.
/// @param level severity of the line
/// @param func  bare name of the calling function ("Invoke", "~kq_executor")
/// @param line  source line of the call
/// @param fmt   printf-style format for the arguments that follow
/// String arguments are valid only during the call.
KQ_LOG_API void x_log_entry(KQ_LOG_SEVERITY_LEVEL level, const char* func,
                            int line, const char* fmt, ...)
    KQ_LOG_PRINTF_FORMAT(4, 5);

#ifdef __cplusplus
}
#endif

#endif  // KQ_LOG_KQ_LOG_H
