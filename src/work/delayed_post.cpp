// SPDX-License-Identifier: MIT
// kq_delayed_post: a job that starts a timer on the executor's loop, and the
// race between the timer's expiry and Cancel() decided by one atomic state.
//
// The timer belongs to its own wait: the wait's handler owns it, so the
// timer is destroyed with the handler, on the executor's thread after the
// run or the cancelled wait, or while the executor's loop is being
// destroyed (the loop destroys pending waits unrun). So no timer outlives
// its loop, whoever drops the last handle and when. The record points to the
// timer only while the wait is pending, for the cancel job; both the pointer
// and the timer are touched on the executor's thread only.
#include "kq_osal/delayed_post.h"

#include <asio/error.hpp>
#include <memory>
#include <system_error>

#include "foundation/asio_objects.h"
#include "foundation/log_macros.h"

namespace kq {
namespace osal {
namespace {

// The wait's handler: runs the callable unless a cancel won the race.
class delayed_post_wait {
 public:
  delayed_post_wait(std::unique_ptr<kq_steady_timer> timer,
                    std::shared_ptr<kq_delayed_post::record> post) noexcept
      : timer_(std::move(timer)), post_(std::move(post)) {}
  delayed_post_wait(delayed_post_wait&&) noexcept = default;
  delayed_post_wait& operator=(delayed_post_wait&&) = delete;

  ~delayed_post_wait() {
    // Run, cancelled, or destroyed unrun with the loop: the wait is over,
    // and the callable goes now, not with the last handle.
    if (!post_) return;
    if (post_->timer == timer_.get()) post_->timer = nullptr;
    post_->Release();
  }

  void operator()(const std::error_code&) {
    // The cancel job's abort comes after a won cancel: the exchange fails.
    int expected = DELAYED_POST_PENDING;
    if (!post_->state.compare_exchange_strong(expected, DELAYED_POST_RUNNING))
      return;
    post_->timer = nullptr;
    // Marked as run also when the callable throws; the loop logs it.
    struct mark_ran {
      kq_delayed_post::record* post;
      ~mark_ran() { post->state.store(DELAYED_POST_RAN); }
    } const ran{post_.get()};
    post_->Run();
  }

 private:
  std::unique_ptr<kq_steady_timer> timer_;
  std::shared_ptr<kq_delayed_post::record> post_;
};

}  // namespace

bool kq_delayed_post::DelayValid(std::chrono::milliseconds delay) {
  if (delay.count() >= 0 && delay <= kMaxDelay) return true;
  KQ_LOG_ERROR("Invalid param");
  return false;
}

kq_delayed_post kq_delayed_post::Start(kq_executor& executor,
                                       std::chrono::milliseconds delay,
                                       std::shared_ptr<record> post) {
  asio::io_context* const loop = &executor.GetIoContext();
  const bool queued = executor.Post([loop, delay, post] {
    // Cancelled before the loop got here: no timer at all.
    if (post->state.load() != DELAYED_POST_PENDING) {
      post->Release();
      return;
    }
    std::unique_ptr<kq_steady_timer> timer(new kq_steady_timer(*loop));
    kq_steady_timer* const raw = timer.get();
    raw->expires_after(delay);
    raw->async_wait(delayed_post_wait(std::move(timer), post));
    post->timer = raw;
  });
  kq_delayed_post handle;
  if (!queued) return handle;
  handle.record_ = std::move(post);
  handle.executor_ = executor.weak_from_this();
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
  // Frees the timer and the callable now rather than at the expiry. A loop
  // that has stopped runs no job: the timer then ends with it, and asking
  // would only log Post()'s refusal.
  const std::shared_ptr<kq_executor> executor = executor_.lock();
  const ExecutorState state =
      executor ? executor->GetState() : EXECUTOR_STATE_ENDED;
  if (state == EXECUTOR_STATE_BUILT || state == EXECUTOR_STATE_STARTING ||
      state == EXECUTOR_STATE_RUNNING) {
    std::shared_ptr<record> post = record_;
    executor->Post([post] {
      if (post->timer != nullptr)
        static_cast<kq_steady_timer*>(post->timer)->cancel();
    });
  }
  return DELAYED_POST_CANCEL_DONE;
}

DelayedPostState kq_delayed_post::GetState() const {
  return record_ ? static_cast<DelayedPostState>(record_->state.load())
                 : DELAYED_POST_CANCELLED;
}

}  // namespace osal
}  // namespace kq
