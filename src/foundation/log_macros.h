// SPDX-License-Identifier: MIT
// Internal logging convention: one x_log_entry() call per message, with the
// calling function's bare name (__func__: "Invoke", "~kq_executor",
// "operator()" inside a lambda) and its source line.
#ifndef KQ_OSAL_SRC_FOUNDATION_LOG_MACROS_H
#define KQ_OSAL_SRC_FOUNDATION_LOG_MACROS_H

#include "kq_log/kq_log.h"

#define KQ_LOG_ERROR(...) \
  x_log_entry(KQ_LOG_LEVEL_ERROR, __func__, __LINE__, __VA_ARGS__)
#define KQ_LOG_NOTICE(...) \
  x_log_entry(KQ_LOG_LEVEL_NOTICE, __func__, __LINE__, __VA_ARGS__)

#endif  // KQ_OSAL_SRC_FOUNDATION_LOG_MACROS_H
