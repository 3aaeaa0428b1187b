// SPDX-License-Identifier: MIT
// Post() and Call(): the callable is built, in the caller's code, as a job
// (kq_osal/detail/job.h), which the job queue (foundation/job_queue.h)
// queues on the executor's loop like every other job.
#include <mutex>

#include "executor/executor_context.h"
#include "foundation/log_macros.h"
#include "kq_osal/executor.h"

namespace kq {
namespace osal {

bool kq_executor::AcceptsPost(const char* call, uint32_t* room) {
  kqexecutor_context* const ctx = context_.get();
  if (ctx->AcceptsJobs()) {
    *room = ctx->jobs.Room();
    return true;
  }
  // Under the public call's name, as every other line of the library.
  KQ_LOG_ERROR_AS(call, "%s refused: %s has stopped", call, ctx->name.c_str());
  return false;
}

void kq_executor::SubmitPost(detail::kq_job* job) {
  context_->jobs.QueueApplication(job);
}

int kq_executor::SetJobLane(JobLane lane) {
  kqexecutor_context* const ctx = context_.get();
  if (ctx->state.Phase() != EXECUTOR_STATE_BUILT) {
    KQ_LOG_ERROR("%s refused: %s has already been run", __func__,
                 ctx->name.c_str());
    return -1;
  }
  if (lane != JOB_LANE_SHARED && lane != JOB_LANE_BATCHED) {
    KQ_LOG_ERROR("Invalid param");
    return -1;
  }
  ctx->jobs.SetBatched(lane == JOB_LANE_BATCHED);
  return 0;
}

void kq_executor::SubmitCall(detail::kq_job* job,
                             detail::kq_pending_call* pending) {
  kqexecutor_context* const ctx = context_.get();
  bool closed;
  {
    std::lock_guard<std::mutex> lock(ctx->calls_mutex);
    closed = ctx->calls_closed;
    if (!closed) {
      pending->executor = this;
      pending->next = ctx->pending_calls;
      if (pending->next != nullptr) pending->next->prev = pending;
      ctx->pending_calls = pending;
    }
  }
  if (closed) {
    // The loop ended between the check and here: the call is refused as if
    // it had come a moment later (its line; the job was never queued, so it
    // is no queued job destroyed unrun), and its promise breaks now.
    KQ_LOG_ERROR_AS("Call", "Call refused: %s has stopped", ctx->name.c_str());
    job->finish(job, false);
    return;
  }
  ctx->jobs.QueueApplication(job);
}

void detail::ForgetCall(kq_pending_call* pending) noexcept {
  kq_executor* const executor = pending->executor;
  if (executor == nullptr) return;
  kq_executor::kqexecutor_context* const ctx = executor->context_.get();
  std::lock_guard<std::mutex> lock(ctx->calls_mutex);
  if (pending->executor == nullptr) return;  // abandoned meanwhile
  if (pending->prev != nullptr) {
    pending->prev->next = pending->next;
  } else {
    ctx->pending_calls = pending->next;
  }
  if (pending->next != nullptr) pending->next->prev = pending->prev;
  pending->prev = pending->next = nullptr;
  pending->executor = nullptr;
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
