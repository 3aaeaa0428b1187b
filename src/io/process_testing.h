// SPDX-License-Identifier: MIT
// Hooks for the process tests; not installed and not part of the library's
// interface. Exported so that tests reach them in shared builds too.
#ifndef KQ_OSAL_SRC_IO_PROCESS_TESTING_H
#define KQ_OSAL_SRC_IO_PROCESS_TESTING_H

#include <cstdint>

#include "kq_osal/export.h"

namespace kq {
namespace osal {
namespace process_testing {

// false: children started from now on are reaped by polling waitpid(), as
// on a kernel without pidfd_open(); true (the default): by a pidfd where
// the kernel has one.
KQ_OSAL_API void SetPidfdAllowed(bool allowed);
// Children reaped so far through a pidfd, and by polling.
KQ_OSAL_API uint64_t ReapedByPidfd();
KQ_OSAL_API uint64_t ReapedByPolling();

}  // namespace process_testing
}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_IO_PROCESS_TESTING_H
