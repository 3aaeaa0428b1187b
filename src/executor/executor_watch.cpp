// SPDX-License-Identifier: MIT
// The executor's side of its conversation with the deadlock watchdog (see
// executor_watch.h).
#include "executor/executor_watch.h"

#include "executor/executor_context.h"

namespace kq {
namespace osal {

bool kq_executor_watch::IsFullyBuilt(const kq_executor& executor) {
  // Both stores come after std::make_shared has filled in the weak
  // self-reference, and both are sequentially consistent atomics, so seeing
  // one of them makes that reference safe to read.
  return executor.context_->thread_id.load() != 0 ||
         executor.context_->quit_called.load();
}

int kq_executor_watch::OnDeadLocked(kq_executor& executor, int count) {
  return executor.OnDeadLocked(count);
}

kq_job_queue& kq_executor_watch::Jobs(kq_executor& executor) {
  return executor.context_->jobs;
}

kq_job_queue& kq_executor_watch::ApplicationJobs(kq_executor& executor) {
  return executor.context_->application_jobs;
}

}  // namespace osal
}  // namespace kq
