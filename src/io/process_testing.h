// SPDX-License-Identifier: MIT
// Hooks for the process tests; not installed, not part of the library's
// interface and not exported from the shared library: the tests that use
// them link the static kq_osal_internal.
#ifndef KQ_OSAL_SRC_IO_PROCESS_TESTING_H
#define KQ_OSAL_SRC_IO_PROCESS_TESTING_H

#include <cstdint>

namespace kq {
namespace osal {
namespace process_testing {

// false: children started from now on are reaped by polling waitpid(), as
// on a kernel without pidfd_open(); true (the default): by a pidfd where
// the kernel has one.
void SetPidfdAllowed(bool allowed);
// Children reaped so far through a pidfd, and by polling.
uint64_t ReapedByPidfd();
uint64_t ReapedByPolling();

}  // namespace process_testing
}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_IO_PROCESS_TESTING_H
