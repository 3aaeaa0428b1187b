// SPDX-License-Identifier: MIT
// kq_loop_handle (see loop_handle.h): the stop, the list and the queued
// steps that every handle on a loop shares.
#include "executor/loop_handle.h"

#include "executor/executor_internal.h"
#include "foundation/assert.h"
#include "foundation/job_queue.h"
#include "foundation/log_macros.h"
#include "foundation/running.h"

namespace kq {
namespace osal {

kq_loop_handle::~kq_loop_handle() = default;

kq_executor* TargetOrRefuse(const std::shared_ptr<kq_executor>& executor,
                            const char* call) {
  if (!executor) KQ_LOG_ERROR_AS(call, "Invalid param");
  return executor.get();
}

void kq_loop_handle::Stop() {
  stopped_.store(true);
  // Gone: its loop's end released everything, the handle included.
  const std::shared_ptr<kq_executor> executor = executor_.Lock();
  if (!executor) return;
  if (!OnLoopThread()) {
    // A callback in progress on the loop returns before Stop() does.
    std::lock_guard<std::mutex> wait_for_the_call(call_mutex_);
  }
  OnLoop(&kq_loop_handle::Finish, false);
}

void kq_loop_handle::EndWithLoop() {
  stopped_.store(true);
  attached_ = false;  // the executor has taken the list
  ending_with_loop_ = true;
  // Also a handle released before: what it kept waits for no completion
  // any more.
  released_ = true;
  Release();
}

void kq_loop_handle::Attach() {
  KQ_ASSERT(OnLoopThread() && !attached_);
  kq_executor_access::Attach(Executor(), shared_from_this());
  attached_ = true;
}

void kq_loop_handle::Finish() {
  KQ_ASSERT(OnLoopThread());
  if (!released_) {
    released_ = true;
    Release();
  }
  if (attached_ && !HoldsLoopObjects()) {
    attached_ = false;
    // May drop the last reference but one: the caller still holds one.
    kq_executor_access::Detach(Executor(), this);
  }
}

void kq_loop_handle::CancelDeadline(std::optional<kq_deadline>& deadline) {
  if (!deadline) return;
  deadline->Cancel();
  if (ending_with_loop_ || !deadline->Busy()) deadline.reset();
}

void kq_loop_handle::DropIdle(std::optional<kq_deadline>& deadline) {
  if (deadline && !deadline->Busy()) deadline.reset();
  if (attached_ && !HoldsLoopObjects()) {
    attached_ = false;
    kq_executor_access::Detach(Executor(), this);
  }
}

void kq_loop_handle::PublishCallback() {
  kq_executor_access::Running(Executor())
      .PublishOther(kRunningWatch, Names().callback, Number());
}

bool kq_loop_handle::OnLoopThread() const {
  return kq_executor_access::IsLoopThread(executor_.Get());
}

bool kq_loop_handle::AcceptsJobs(bool say_refusal) const {
  kq_executor& executor = executor_.Get();
  if (kq_executor_access::AcceptsJobs(executor)) return true;
  // Nothing queued now could run: the loop has ended (and released every
  // handle on it) or is about to.
  if (say_refusal) {
    KQ_LOG_ERROR_AS("Post", "Post refused: %s has stopped", executor.GetName());
  }
  return false;
}

uint32_t kq_loop_handle::JobRoom() const {
  return kq_executor_access::Jobs(executor_.Get()).Room();
}

bool kq_loop_handle::Queue(detail::kq_job* job, bool say_refusal) {
  if (!AcceptsJobs(say_refusal)) {
    job->finish(job, false);
    return false;
  }
  kq_executor_access::Jobs(executor_.Get()).QueueApplication(job);
  return true;
}

}  // namespace osal
}  // namespace kq
