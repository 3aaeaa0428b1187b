// SPDX-License-Identifier: MIT
// Hooks for the watchdog's own tests; not installed, not part of the
// library's interface and not exported from the shared library: the tests
// that use them link the static kq_osal_internal.
#ifndef KQ_OSAL_SRC_WATCHDOG_WATCHDOG_TESTING_H
#define KQ_OSAL_SRC_WATCHDOG_WATCHDOG_TESTING_H

#include <cstddef>
#include <cstdint>

namespace kq {
namespace osal {
namespace watchdog {

// Replaces the 5000 ms check period (1 to 65535 ms; 0 restores 5000) for the
// waits armed from now on. Call it before the first enabling call.
void SetCheckPeriodForTesting(unsigned int period_ms);
// Number of checks that have run to their end (0 without a daemon).
uint64_t ChecksDoneForTesting();
// Number of pings posted so far, to every executor (0 without a daemon).
uint64_t PingsPostedForTesting();
// Number of executors in the registry (0 without a daemon).
std::size_t WatchedCountForTesting();
// Posts into the daemon's loop a job that throws std::runtime_error(@p what)
// (a copy is kept), as a failing job other than a check would. No effect
// without a daemon.
void ThrowOnDaemonThreadForTesting(const char* what);

}  // namespace watchdog
}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_WATCHDOG_WATCHDOG_TESTING_H
