// SPDX-License-Identifier: MIT
// Post() and Call(): the callable is built, in the caller's code, as a job
// in a block of the job queue (foundation/job_queue.h), which queues it on
// the executor's loop like every other job.
#include "executor/executor_context.h"
#include "foundation/log_macros.h"
#include "kq_osal/executor.h"

namespace kq {
namespace osal {

void* kq_executor::AllocatePost(std::size_t size) {
  kqexecutor_context* const ctx = context_.get();
  if (!ctx->AcceptsJobs()) {
    KQ_LOG_ERROR("Post refused: %s has stopped", ctx->name.c_str());
    return nullptr;
  }
  return AllocateJobBlock(size);
}

void kq_executor::SubmitPost(kq_queued_job* job) { context_->jobs.Queue(job); }

void kq_executor::NoteCallThread() const {
  const int own = context_->thread_id.load();
  if (own != 0 && own == get_current_thread_id()) {
    KQ_LOG_ERROR(
        "Call on the executor's own thread: waiting for its future here would "
        "deadlock");
  }
}

}  // namespace osal
}  // namespace kq
