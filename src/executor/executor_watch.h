// SPDX-License-Identifier: MIT
// What the executor part tells the library's other parts about an
// executor, beyond the public queries (GetName(), GetThreadId(),
// GetIoContext()): the facts that need the executor's private state (is it
// fully built, its job queue) and the call of its protected OnDeadLocked()
// hook for the deadlock watchdog. Other parts include this header instead
// of the executor's private context; kq_executor_watch is the only friend
// of kq_executor outside the executor's own members.
#ifndef KQ_OSAL_SRC_EXECUTOR_EXECUTOR_WATCH_H
#define KQ_OSAL_SRC_EXECUTOR_EXECUTOR_WATCH_H

#include "kq_osal/executor.h"

namespace kq {
namespace osal {

class kq_job_queue;

class __attribute__((visibility("hidden"))) kq_executor_watch {
 public:
  // True once std::make_shared has filled in @p executor's weak
  // self-reference, so that weak_from_this() may be read: its thread has
  // started (Start() runs after Run(), which follows make_shared) or Quit()
  // was called on it (which needs that reference). Any thread, while the
  // kq_executor part of @p executor lives.
  static bool IsFullyBuilt(const kq_executor& executor);

  // Calls @p executor's OnDeadLocked(@p count) and returns its result. The
  // caller holds a strong reference to @p executor.
  static int OnDeadLocked(kq_executor& executor, int count);

  // The queue of the library's own jobs for @p executor's loop (the
  // watchdog's pings; foundation/job_queue.h); it lives as long as the
  // kq_executor part.
  static kq_job_queue& Jobs(kq_executor& executor);
  // The queue of the application's jobs for it (the invokable's calls): the
  // executor reports those that it destroys unrun.
  static kq_job_queue& ApplicationJobs(kq_executor& executor);
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_EXECUTOR_EXECUTOR_WATCH_H
