// SPDX-License-Identifier: MIT
// kq_delayed_post: a loop handle (executor/loop_handle.h) that holds the
// post's job and arms a deadline on the executor's loop, and the race
// between the expiry and Cancel() decided by one atomic state.
#include "kq_osal/delayed_post.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "executor/executor_internal.h"
#include "executor/loop_handle.h"
#include "foundation/deadline.h"
#include "foundation/log_macros.h"
#include "foundation/running.h"

namespace kq {
namespace osal {

class __attribute__((visibility("hidden")))
kq_delayed_post::kq_delayed_post_ctx final : public kq_loop_handle {
 public:
  kq_delayed_post_ctx(kq_executor& executor, std::chrono::milliseconds after,
                      detail::kq_job* callable)
      : kq_loop_handle(executor), delay(after), job(callable) {}

  // Never armed (the loop never got to the post): the callable goes now.
  ~kq_delayed_post_ctx() override { DropJob(); }

  // The queued step, on the loop: arms the deadline, unless a cancel came
  // first.
  void Arm() {
    if (state.load() != DELAYED_POST_PENDING || Stopped()) {
      Finish();
      return;
    }
    deadline.emplace(Executor().GetIoContext());
    Attach();
    deadline->ArmAfter(delay, [self = Self<kq_delayed_post_ctx>()](
                                  const kq_deadline::wake& wake) {
      if (self->Released()) {
        self->DropIdle(self->deadline);
      } else if (wake.expired()) {
        self->Expire();
      }
    });
  }

  void Expire() {
    int expected = DELAYED_POST_PENDING;
    if (!state.compare_exchange_strong(expected, DELAYED_POST_RUNNING)) {
      return;  // the cancel's step releases the job
    }
    // Marked as run also when the callable throws; the loop logs it.
    struct mark_ran {
      kq_delayed_post_ctx* post;
      ~mark_ran() {
        post->state.store(DELAYED_POST_RAN);
        post->Finish();
      }
    } const ran{this};
    detail::kq_job* const callable = job;
    job = nullptr;
    // It runs outside the executor's queues: it says so itself.
    kq_executor_access::Running(Executor()).Publish(callable->origin);
    callable->finish(callable, true);
  }

  names Names() const override {
    return {"the start of a delayed post", "a delayed post"};
  }

  void Release() override {
    DropJob();
    CancelDeadline(deadline);
  }
  bool HoldsLoopObjects() const override { return deadline.has_value(); }

  void DropJob() noexcept {
    if (job == nullptr) return;
    detail::kq_job* const unrun = job;
    job = nullptr;
    unrun->finish(unrun, false);
  }

  const std::chrono::milliseconds delay;
  // Any thread: decides between the run and Cancel().
  std::atomic<int> state{DELAYED_POST_PENDING};
  // The loop's thread only (or the last owner, once nothing else holds the
  // handle): the callable, until it has run or is dropped.
  detail::kq_job* job;
  std::optional<kq_deadline> deadline;
};

kq_delayed_post kq_delayed_post::Start(kq_executor* executor,
                                       std::chrono::milliseconds delay,
                                       detail::kq_job* job) {
  kq_delayed_post handle;
  if (executor == nullptr || delay.count() < 0 || delay > kMaxDelay) {
    job->finish(job, false);
    KQ_LOG_ERROR_AS("Post", "Invalid param");
    return handle;
  }
  auto post = std::make_shared<kq_delayed_post_ctx>(*executor, delay, job);
  // Queued also on the executor's own thread: the delay counts from when
  // the loop gets there, after the jobs queued before.
  if (!post->QueueStep(&kq_delayed_post_ctx::Arm)) return handle;
  handle.record_ = std::move(post);
  return handle;
}

int kq_delayed_post::Cancel() {
  if (!record_) return DELAYED_POST_CANCEL_NOTHING;
  int expected = DELAYED_POST_PENDING;
  if (!record_->state.compare_exchange_strong(expected,
                                              DELAYED_POST_CANCELLED)) {
    return expected == DELAYED_POST_CANCELLED ? DELAYED_POST_CANCEL_NOTHING
                                              : DELAYED_POST_CANCEL_TOO_LATE;
  }
  // The callable and the deadline go on the loop, soon.
  record_->Stop();
  return DELAYED_POST_CANCEL_DONE;
}

DelayedPostState kq_delayed_post::GetState() const {
  return record_ ? static_cast<DelayedPostState>(record_->state.load())
                 : DELAYED_POST_CANCELLED;
}

}  // namespace osal
}  // namespace kq
