// SPDX-License-Identifier: MIT
// Post() and Call(): the callable is built, in the caller's code, as a job
// (kq_osal/detail/job.h), which the job queue (foundation/job_queue.h)
// queues on the executor's loop like every other job.
#include "executor/executor_context.h"
#include "foundation/log_macros.h"
#include "kq_osal/executor.h"

namespace kq {
namespace osal {

bool kq_executor::AcceptsPost(const char* call) {
  kqexecutor_context* const ctx = context_.get();
  if (ctx->AcceptsJobs()) return true;
  // Under the public call's name, as every other line of the library.
  KQ_LOG_ERROR_AS(call, "%s refused: %s has stopped", call, ctx->name.c_str());
  return false;
}

void kq_executor::SubmitPost(detail::kq_job* job) {
  context_->application_jobs.Queue(job);
}

void kq_executor::NoteCallThread() const {
  if (context_->IsLoopThread()) {
    KQ_LOG_ERROR_AS("Call",
                    "Call on the executor's own thread: waiting for its "
                    "future here would deadlock");
  }
}

}  // namespace osal
}  // namespace kq
