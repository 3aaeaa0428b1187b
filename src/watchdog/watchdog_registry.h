// SPDX-License-Identifier: MIT
// The watchdog's registration of watched things besides executors (worker
// pools), which the daemon sees only through kq_watched. The parts include
// this header instead of the daemon's class. (Executors reach the daemon
// through the watcher hook that the executor part offers:
// executor/executor_internal.h.)
#ifndef KQ_OSAL_SRC_WATCHDOG_WATCHDOG_REGISTRY_H
#define KQ_OSAL_SRC_WATCHDOG_WATCHDOG_REGISTRY_H

#include <chrono>
#include <string>

namespace kq {
namespace osal {

class kq_executor;

// What the daemon does with a thread that a watched thing found stuck: log
// the report, stop feeding the outside watchdogs until a check finds
// nothing stuck, and act on @p result (a DeadLockAction, as OnDeadLocked()
// returns it: reboot, carry on, or exit() with @p thread_id).
class kq_stuck_report {
 public:
  // @p what: the work the thread runs, in words ("a task submitted at
  // f.cpp:12 (Fn)").
  virtual void Report(const char* name, int thread_id,
                      std::chrono::milliseconds running, int result,
                      const std::string& what) = 0;

 protected:
  ~kq_stuck_report() = default;
};

// Something besides executors that every check of the daemon looks at:
// threads that run one piece of work at a time and must not run one for
// longer than a limit of their own.
class kq_watched {
 public:
  // Daemon thread, no lock of the daemon held: asks its own hook about
  // each thread over its limit and hands the answer to @p report.
  virtual void CheckStuck(kq_stuck_report& report) = 0;

 protected:
  // Never destroyed through this interface.
  ~kq_watched() = default;
};

namespace watchdog {

// Watches @p watched when the daemon exists and is enabled.
void OnWatchedCreated(kq_watched* watched);
// Stops watching @p watched whenever a daemon exists; waits for a check in
// progress on another thread, so that none touches it once this returns. On
// the daemon thread (a hook destroying what it reports on) it does not
// wait: the watched thing must then keep itself alive until its
// CheckStuck() returns.
void OnWatchedDestroying(kq_watched* watched);

}  // namespace watchdog
}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_WATCHDOG_WATCHDOG_REGISTRY_H
