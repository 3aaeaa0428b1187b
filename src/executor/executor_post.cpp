// SPDX-License-Identifier: MIT
// Post() and Call(): the callable is built, in the caller's code, as a job
// in a block of the job queue (foundation/job_queue.h), which queues it on
// the executor's loop like every other job.
#include "executor/executor_context.h"
#include "foundation/log_macros.h"
#include "kq_osal/executor.h"

namespace kq {
namespace osal {

void* kq_executor::AllocatePost(std::size_t size, const char* call) {
  kqexecutor_context* const ctx = context_.get();
  if (!ctx->AcceptsJobs()) {
    // Under the public call's name, as every other line of the library.
    x_log_entry(KQ_LOG_LEVEL_ERROR, call, __LINE__,
                "%s refused: %s has stopped", call, ctx->name.c_str());
    return nullptr;
  }
  return AllocateJobBlock(size);
}

void kq_executor::SubmitPost(kq_queued_job* job) {
  context_->application_jobs.Queue(job);
}

void kq_executor::NoteCallThread() const {
  const int own = context_->thread_id.load();
  if (own != 0 && own == get_current_thread_id()) {
    x_log_entry(KQ_LOG_LEVEL_ERROR, "Call", __LINE__,
                "Call on the executor's own thread: waiting for its future "
                "here would deadlock");
  }
}

}  // namespace osal
}  // namespace kq
