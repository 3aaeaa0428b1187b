// SPDX-License-Identifier: MIT
// KQ_ASSERT: internal preconditions as code. Checked when the library is
// built without NDEBUG (Debug) or with KQ_OSAL_ENABLE_ASSERTS (the option
// KQ_OSAL_ASSERTS, on in test builds); otherwise the condition is not
// evaluated. A failed check writes one fixed line to standard error with
// write(2) (no allocation, no log sink: the state may already be broken) and
// calls abort().
#ifndef KQ_OSAL_SRC_FOUNDATION_ASSERT_H
#define KQ_OSAL_SRC_FOUNDATION_ASSERT_H

#if !defined(NDEBUG) || defined(KQ_OSAL_ENABLE_ASSERTS)
#define KQ_OSAL_ASSERTS_ON 1
#else
#define KQ_OSAL_ASSERTS_ON 0
#endif

namespace kq {
namespace osal {
namespace detail {
[[noreturn]] void assert_failed(const char* condition, const char* file,
                                int line, const char* function) noexcept;
}  // namespace detail
}  // namespace osal
}  // namespace kq

#if KQ_OSAL_ASSERTS_ON
#define KQ_ASSERT(condition)                                             \
  ((condition) ? static_cast<void>(0)                                    \
               : ::kq::osal::detail::assert_failed(#condition, __FILE__, \
                                                   __LINE__, __func__))
#else
#define KQ_ASSERT(condition) static_cast<void>(0)
#endif

#endif  // KQ_OSAL_SRC_FOUNDATION_ASSERT_H
