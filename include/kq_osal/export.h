// SPDX-License-Identifier: MIT
/// @file
/// Symbol visibility for the public API. Shared builds compile with hidden
/// visibility, so only what is marked KQ_OSAL_API is exported; static builds
/// are unaffected.
#ifndef KQ_OSAL_EXPORT_H
#define KQ_OSAL_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
/// Marks a symbol of the public API (default visibility).
#define KQ_OSAL_API __attribute__((visibility("default")))
/// Lets the compiler check printf-style formats and their arguments.
#define KQ_OSAL_PRINTF_FORMAT(fmt_index, first_arg) \
  __attribute__((format(printf, fmt_index, first_arg)))
#else
#define KQ_OSAL_API
#define KQ_OSAL_PRINTF_FORMAT(fmt_index, first_arg)
#endif

#endif  // KQ_OSAL_EXPORT_H
