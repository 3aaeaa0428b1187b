// SPDX-License-Identifier: MIT
// Shared by the watchdog's cases, each of which runs its body in a child
// process (the daemon is process-wide) with a shortened check period.
#ifndef KQ_OSAL_TESTS_SUPPORT_WATCHDOG_CHILD_H
#define KQ_OSAL_TESTS_SUPPORT_WATCHDOG_CHILD_H

#include <chrono>
#include <functional>

#include "kq_osal/executor.h"
#include "support/child_expect.h"
#include "support/child_process.h"
#include "support/test_executor.h"
#include "watchdog/watchdog_testing.h"

namespace kq_test {

// Runs @p body in a child with the check period @p period_ms, expecting it
// to pass (exit status 0, no sanitizer report) within @p deadline.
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

// Inside a child: keeps @p executor's thread inside one job until @p gate
// is notified (or 30 s pass), returning once that job has started.
inline void Block(
    kq::osal::kq_executor& executor, Notification& gate,
    std::chrono::milliseconds started_within = std::chrono::seconds(15)) {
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
