// SPDX-License-Identifier: MIT
// Shared by the watchdog's cases, each of which runs its body in a child
// process (the daemon is process-wide) with a shortened check period.
#ifndef KQ_OSAL_TESTS_SUPPORT_WATCHDOG_CHILD_H
#define KQ_OSAL_TESTS_SUPPORT_WATCHDOG_CHILD_H

#include <chrono>
#include <cstdint>
#include <functional>

#include "kq_osal/executor.h"
#include "support/child_expect.h"
#include "support/child_process.h"
#include "support/test_executor.h"
#include "watchdog/watchdog_testing.h"

namespace kq_test {

// Bound of every wait inside a watchdog child.
constexpr std::chrono::milliseconds kWatchdogWait{15000};
// Bound of a whole watchdog child.
constexpr std::chrono::milliseconds kWatchdogChildDeadline{40000};

// Runs @p body in a child with the check period @p period_ms (0 keeps the
// real one), expecting it to pass (exit status 0, no sanitizer report)
// within @p deadline.
inline void ExpectWatchdogChildPasses(const std::function<void()>& body,
                                      unsigned int period_ms,
                                      std::chrono::milliseconds deadline) {
  const ChildResult result = RunInChild(
      [&] {
        kq::osal::watchdog::SetCheckPeriodForTesting(period_ms);
        body();
      },
      deadline);
  ExpectExitStatus(result, 0);
  ExpectNoSanitizerReport(result);
}

// The same within kWatchdogChildDeadline, the body last.
inline void ExpectChildPasses(unsigned int period_ms,
                              const std::function<void()>& body) {
  ExpectWatchdogChildPasses(body, period_ms, kWatchdogChildDeadline);
}

// Turns the deadlock watchdog on or off with the base abort mode.
inline void EnableWatchdog(int timeout) {
  kq::osal::kq_executor::SetDeadLockDebugMode(
      true, kq::osal::DEADLOCK_ABORT_MODE_DEFAULT, timeout);
}
inline void DisableWatchdog(int timeout) {
  kq::osal::kq_executor::SetDeadLockDebugMode(
      false, kq::osal::DEADLOCK_ABORT_MODE_DEFAULT, timeout);
}

// WaitUntil() bounded by kWatchdogWait, for the library's own counters and
// states, which offer nothing to wait on.
inline bool WaitUntil(const std::function<bool()>& pred) {
  return WaitUntil(pred, kWatchdogWait);
}

// Waits until @p target checks have run to their end.
inline bool WaitForChecks(uint64_t target) {
  return WaitUntil([target] {
    return kq::osal::watchdog::ChecksDoneForTesting() >= target;
  });
}

// Waits for @p n further checks to end.
inline bool WaitForMoreChecks(uint64_t n) {
  return WaitForChecks(kq::osal::watchdog::ChecksDoneForTesting() + n);
}

// Inside a child: keeps @p executor's thread inside one job until @p gate
// is notified (or 30 s pass), returning once that job has started.
inline void Block(kq::osal::kq_executor& executor, Notification& gate,
                  std::chrono::milliseconds started_within = kWatchdogWait) {
  Notification started;
  executor.Invoke(
      [&started, &gate](const kq::osal::kq_mq_msg&) {
        started.Notify();
        gate.WaitFor(std::chrono::seconds(30));
        return 0;
      },
      kq::osal::kq_mq_msg{});
  KQ_CHILD_CHECK(started.WaitFor(started_within));
}

// Quits @p executor and joins its thread.
inline void Stop(kq::osal::kq_executor& executor) {
  executor.Quit();
  executor.Join();
}

}  // namespace kq_test

#endif  // KQ_OSAL_TESTS_SUPPORT_WATCHDOG_CHILD_H
