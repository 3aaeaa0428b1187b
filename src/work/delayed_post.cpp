// SPDX-License-Identifier: MIT
// kq_delayed_post: a job that starts a one-shot executor timer with a
// callback, and the race between the expiry and Cancel() decided by one
// atomic state. Only the executor's public interface is used: the timer is
// one of the executor's own (pooled, ended by Quit() with the others).
//
// The callable goes on the executor's thread when the timer's callback is
// destroyed: after the run, at the expiry of a cancelled post, or when
// Quit() empties the timers. A cancelled timer is left to expire: stopping
// it would log the stale completion that a stopped wait produces.
#include "kq_osal/delayed_post.h"

#include <memory>
#include <utility>

#include "foundation/log_macros.h"

namespace kq {
namespace osal {
namespace {

// The timer's callback: runs the callable unless a cancel won the race,
// and lets go of it when the timer ends. Only the original releases: the
// executor moves its callback and never copies it, but std::function needs
// a copy to compile.
class delayed_post_wait {
 public:
  explicit delayed_post_wait(std::shared_ptr<kq_delayed_post::record> post)
      : post_(std::move(post)), releases_(true) {}
  delayed_post_wait(delayed_post_wait&& other) noexcept
      : post_(std::move(other.post_)), releases_(other.releases_) {
    other.releases_ = false;
  }
  delayed_post_wait(const delayed_post_wait& other)
      : post_(other.post_), releases_(false) {}
  delayed_post_wait& operator=(const delayed_post_wait&) = delete;
  ~delayed_post_wait() {
    if (releases_) post_->Release();
  }

  void operator()() const {
    int expected = DELAYED_POST_PENDING;
    if (!post_->state.compare_exchange_strong(expected, DELAYED_POST_RUNNING))
      return;
    // Marked as run also when the callable throws; the loop logs it.
    struct mark_ran {
      kq_delayed_post::record* post;
      ~mark_ran() {
        post->state.store(DELAYED_POST_RAN);
        post->Release();
      }
    } const ran{post_.get()};
    post_->Run();
  }

 private:
  std::shared_ptr<kq_delayed_post::record> post_;
  bool releases_;
};

}  // namespace

kq_delayed_post kq_delayed_post::Start(kq_executor& executor,
                                       std::chrono::milliseconds delay,
                                       std::shared_ptr<record> post) {
  kq_delayed_post handle;
  if (delay.count() < 0 || delay > kMaxDelay) {
    KQ_LOG_ERROR("Invalid param");
    return handle;
  }
  kq_executor* const target = &executor;
  const bool queued = executor.Post([target, delay, post] {
    // Cancelled before the loop got here: no timer at all.
    if (post->state.load() != DELAYED_POST_PENDING) {
      post->Release();
      return;
    }
    target->StartTimer(delay, TIMER_MODE_ONE_SHOT, delayed_post_wait(post));
  });
  if (!queued) return handle;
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
  return DELAYED_POST_CANCEL_DONE;
}

DelayedPostState kq_delayed_post::GetState() const {
  return record_ ? static_cast<DelayedPostState>(record_->state.load())
                 : DELAYED_POST_CANCELLED;
}

}  // namespace osal
}  // namespace kq
