// SPDX-License-Identifier: MIT
/// @file
/// kq_delayed_post: a callable posted to an executor to run after a delay,
/// with a handle that cancels it.
#ifndef KQ_OSAL_DELAYED_POST_H
#define KQ_OSAL_DELAYED_POST_H

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "kq_osal/executor.h"
#include "kq_osal/export.h"

namespace kq {
namespace osal {

/// Where a delayed post stands, as kq_delayed_post::GetState() reports it.
enum DelayedPostState : int {
  /// Waiting for its delay, or due and queued; it has not started. A post
  /// whose executor quit before it ran stays pending: it never runs, and is
  /// destroyed unrun with the executor's loop.
  DELAYED_POST_PENDING = 0,
  DELAYED_POST_RUNNING = 1,    ///< the callable runs on the executor's thread
  DELAYED_POST_RAN = 2,        ///< the callable returned (or threw)
  DELAYED_POST_CANCELLED = 3,  ///< Cancel() won: the callable never runs
};

/// Results of kq_delayed_post::Cancel().
enum DelayedPostCancel : int {
  /// The post was pending and now never runs.
  DELAYED_POST_CANCEL_DONE = 0,
  /// Lost the race: the callable already runs or has run.
  DELAYED_POST_CANCEL_TOO_LATE = 1,
  /// Nothing to cancel: an empty handle, or cancelled before.
  DELAYED_POST_CANCEL_NOTHING = 2,
};

/// kq_delayed_post: a callable that runs once on an executor's thread after
/// a delay, started from any thread with Post(), and the handle to it.
///
/// Post() queues a job on the executor (as kq_executor::Post() does) that
/// starts a one-shot timer of the executor (a pooled one, as StartTimer()
/// makes); at the expiry the callable runs there as f(), in the loop's
/// order with every other job. An exception it throws is logged by the loop
/// ("thread exception %s"), which runs on. The callable is destroyed on the
/// executor's thread: after it ran, at the expiry after a won cancel, or
/// unrun when the executor quits first (at the latest with the last
/// handle).
///
/// The handle shares the post: copies name the same post, and dropping
/// every handle neither cancels it nor waits for it. One atomic step decides
/// between Cancel() and the run, so exactly one of them wins and Cancel()
/// says which. A won cancel leaves the timer to expire unseen: until then
/// it holds one pooled timer record of the executor and the callable.
///
/// Thread safety: any thread may call Post(), Cancel() and GetState(), also
/// on copies of one handle at the same time; the handle may outlive the
/// executor.
class KQ_OSAL_API kq_delayed_post {
 public:
  /// Longest delay: the same as the executor's timers (about 49.7 days).
  static constexpr std::chrono::milliseconds kMaxDelay =
      kq_executor::kMaxTimerInterval;

  /// An empty handle: GetState() is DELAYED_POST_CANCELLED and Cancel()
  /// returns DELAYED_POST_CANCEL_NOTHING.
  kq_delayed_post() noexcept = default;

  /// Runs @p f (a callable with no arguments, moved or copied) on
  /// @p executor's thread once @p delay (0 to kMaxDelay) has passed on the
  /// steady clock; a delay of 0 runs it as soon as the loop gets to it. Any
  /// thread. Refused with an empty handle: a delay out of range logs
  /// "Invalid param" (level 300); an executor that has stopped refuses as
  /// kq_executor::Post() does (its line). A post made before Run() counts
  /// its delay from when the loop starts it.
  template <class F>
  static kq_delayed_post Post(kq_executor& executor,
                              std::chrono::milliseconds delay, F&& f);

  /// Cancels the post if it has not started (see DelayedPostCancel).
  int Cancel();
  /// The post's DelayedPostState; a state read here may be passed a moment
  /// later, except DELAYED_POST_RAN and DELAYED_POST_CANCELLED, which stay.
  DelayedPostState GetState() const;
  /// True when the handle names a post (Post() was not refused).
  bool IsValid() const { return record_ != nullptr; }

  /// @cond KQ_OSAL_INTERNAL
  // What the handle and the timer share: the state that decides the race,
  // and the callable in the derived record. Run() and Release() (which
  // destroys the callable) are called on the executor's thread, or while
  // its loop is being destroyed; never by the handle.
  struct record {
    virtual ~record() = default;
    virtual void Run() = 0;
    virtual void Release() = 0;
    std::atomic<int> state{DELAYED_POST_PENDING};
  };
  /// @endcond

 private:
  template <class Fn>
  struct record_of final : record {
    template <class F>
    explicit record_of(F&& f) : fn(std::in_place, std::forward<F>(f)) {}
    void Run() override { static_cast<void>((*fn)()); }
    void Release() override { fn.reset(); }
    std::optional<Fn> fn;
  };

  // Queues the job that starts the timer; an empty handle (with the line)
  // when refused.
  static kq_delayed_post Start(kq_executor& executor,
                               std::chrono::milliseconds delay,
                               std::shared_ptr<record> post);

  std::shared_ptr<record> record_;
};

template <class F>
kq_delayed_post kq_delayed_post::Post(kq_executor& executor,
                                      std::chrono::milliseconds delay, F&& f) {
  using Fn = typename std::decay<F>::type;
  static_assert(std::is_invocable<Fn&>::value,
                "Post() takes a callable with no arguments");
  return Start(executor, delay,
               std::make_shared<record_of<Fn>>(std::forward<F>(f)));
}

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_DELAYED_POST_H
