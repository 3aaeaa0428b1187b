// SPDX-License-Identifier: MIT
// The library's one way to log: one x_log_entry() call per message through
// these macros, with the calling function's bare name (__func__: "Invoke",
// "~kq_executor", "operator()" inside a lambda) and its source line. The _AS
// forms name another function instead, for a line that belongs to a public
// call or hook while helper code writes it ("ThreadProc" for the end line,
// "Post" for a refused post of any caller).
#ifndef KQ_OSAL_SRC_FOUNDATION_LOG_MACROS_H
#define KQ_OSAL_SRC_FOUNDATION_LOG_MACROS_H

#include "kq_log/kq_log.h"

#define KQ_LOG_ERROR(...) \
  x_log_entry(KQ_LOG_LEVEL_ERROR, __func__, __LINE__, __VA_ARGS__)
#define KQ_LOG_NOTICE(...) \
  x_log_entry(KQ_LOG_LEVEL_NOTICE, __func__, __LINE__, __VA_ARGS__)
#define KQ_LOG_ERROR_AS(function, ...) \
  x_log_entry(KQ_LOG_LEVEL_ERROR, function, __LINE__, __VA_ARGS__)
#define KQ_LOG_NOTICE_AS(function, ...) \
  x_log_entry(KQ_LOG_LEVEL_NOTICE, function, __LINE__, __VA_ARGS__)

#endif  // KQ_OSAL_SRC_FOUNDATION_LOG_MACROS_H
