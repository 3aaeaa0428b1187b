// SPDX-License-Identifier: MIT
/// @file
/// kq_delayed_post: a callable posted to an executor to run after a delay,
/// with a handle that cancels it.
#ifndef KQ_OSAL_DELAYED_POST_H
#define KQ_OSAL_DELAYED_POST_H

#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

#include "kq_osal/detail/job.h"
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
/// Post() queues a job on the executor (as kq_executor::Post() does, also on
/// the executor's own thread) that arms the post's deadline on the loop; at
/// the expiry the callable runs there as f(), in the loop's order with every
/// other job. An exception it throws is logged by the loop ("thread
/// exception %s"), which runs on. The callable is destroyed on the
/// executor's thread: after it ran, when a won cancel reaches the loop (a
/// job queued by Cancel(), at once on the executor's own thread), or unrun
/// when the executor's loop ends first; when the loop never gets to the
/// post at all, with the executor's queued jobs or the last handle.
///
/// The handle shares the post: copies name the same post, and dropping
/// every handle neither cancels it nor waits for it. One atomic step decides
/// between Cancel() and the run, so exactly one of them wins and Cancel()
/// says which.
///
/// Post() takes the executor as a reference or as a std::shared_ptr. The
/// handle may outlive an executor that a std::shared_ptr owns; for one that
/// no std::shared_ptr owns, Cancel() may be called only while the executor
/// lives (GetState() at any time).
///
/// Thread safety: any thread may call Post(), Cancel() and GetState(), also
/// on copies of one handle at the same time.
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
                              std::chrono::milliseconds delay, F&& f,
                              kq_source_site site = kq_source_site::Here());
  /// As above, with the executor held by @p executor (a null one: "Invalid
  /// param", level 300, and an empty handle).
  template <class F>
  static kq_delayed_post Post(const std::shared_ptr<kq_executor>& executor,
                              std::chrono::milliseconds delay, F&& f,
                              kq_source_site site = kq_source_site::Here());

  /// Cancels the post if it has not started (see DelayedPostCancel).
  int Cancel();
  /// The post's DelayedPostState; a state read here may be passed a moment
  /// later, except DELAYED_POST_RAN and DELAYED_POST_CANCELLED, which stay.
  DelayedPostState GetState() const;
  /// True when the handle names a post (Post() was not refused).
  bool IsValid() const { return record_ != nullptr; }

 private:
  class kq_delayed_post_ctx;

  // Queues the job that arms the post of @p job (finished unrun here when
  // refused: an empty handle, with the line).
  static kq_delayed_post Start(kq_executor* executor,
                               std::chrono::milliseconds delay,
                               detail::kq_job* job);

  std::shared_ptr<kq_delayed_post_ctx> record_;
};

template <class F>
kq_delayed_post kq_delayed_post::Post(kq_executor& executor,
                                      std::chrono::milliseconds delay, F&& f,
                                      kq_source_site site) {
  using Fn = typename std::decay<F>::type;
  static_assert(std::is_invocable<Fn&>::value,
                "Post() takes a callable with no arguments");
  // Never queued: it runs in the completion of the post's deadline, so it
  // needs no room in front.
  detail::kq_job* const job = detail::MakeJob<Fn>(0, std::forward<F>(f));
  job->origin = detail::OriginOf(site);
  return Start(&executor, delay, job);
}

template <class F>
kq_delayed_post kq_delayed_post::Post(
    const std::shared_ptr<kq_executor>& executor,
    std::chrono::milliseconds delay, F&& f, kq_source_site site) {
  using Fn = typename std::decay<F>::type;
  static_assert(std::is_invocable<Fn&>::value,
                "Post() takes a callable with no arguments");
  // Never queued: it runs in the completion of the post's deadline, so it
  // needs no room in front.
  detail::kq_job* const job = detail::MakeJob<Fn>(0, std::forward<F>(f));
  job->origin = detail::OriginOf(site);
  return Start(executor.get(), delay, job);
}

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_DELAYED_POST_H
