// SPDX-License-Identifier: MIT
/// @file
/// kq_worker_pool: named threads that run blocking work off the executors'
/// loops, with a bounded queue, and the result record of its continuations.
#ifndef KQ_OSAL_WORKER_POOL_H
#define KQ_OSAL_WORKER_POOL_H

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kq_osal/detail/job.h"
#include "kq_osal/executor.h"
#include "kq_osal/export.h"
#include "kq_osal/thread_options.h"

namespace kq {
namespace osal {

/// What kq_worker_pool::Stop() does with the tasks still queued.
enum WorkerPoolStop : int {
  /// The workers run every queued task, then end.
  WORKER_POOL_STOP_DRAIN = 0,
  /// Queued tasks are dropped on the calling thread: a future gets
  /// std::future_error (broken_promise), a continuation is queued with that
  /// error. Running tasks finish; the workers then end.
  WORKER_POOL_STOP_DROP = 1,
};

/// @cond KQ_OSAL_INTERNAL
namespace detail {
template <class Fn, class Cont, class R>
struct kq_continued_job;
}  // namespace detail
/// @endcond

/// What a continuation receives: the task's value, or the exception it
/// threw (or std::future_error with broken_promise when the task was
/// dropped by Stop()). R is the task's result type, decayed; void allowed.
template <class R>
class kq_work_result {
 public:
  /// True when the task returned a value.
  bool HasValue() const { return value_.has_value(); }
  /// The exception the task threw; null when it returned.
  std::exception_ptr Error() const { return error_; }
  /// The value; rethrows the task's exception when there is none.
  R& Value() {
    if (!value_) std::rethrow_exception(error_);
    return *value_;
  }

  /// An empty result (neither value nor error), as the library fills it.
  kq_work_result() = default;

 private:
  template <class Fn, class Cont, class Result>
  friend struct detail::kq_continued_job;

  std::optional<R> value_;
  std::exception_ptr error_;
};

/// The result of a task that returns nothing.
template <>
class kq_work_result<void> {
 public:
  /// True when the task returned.
  bool HasValue() const { return !error_; }
  /// The exception the task threw; null when it returned.
  std::exception_ptr Error() const { return error_; }
  /// Rethrows the task's exception, if it threw.
  void Value() const {
    if (error_) std::rethrow_exception(error_);
  }

  /// An empty result, as the library fills it.
  kq_work_result() = default;

 private:
  template <class Fn, class Cont, class Result>
  friend struct detail::kq_continued_job;

  std::exception_ptr error_;
};

/// Settings of a worker pool, read once by kq_worker_pool::Create(). The
/// thread options (stack_size, explicit_scheduling, policy, priority, cpus)
/// are those of kq_thread_options, checked as the executor's setters check
/// them, and apply to every worker.
struct kq_worker_pool_options : kq_thread_options {
  /// Worker threads; at least 1.
  int threads = 1;
  /// Tasks that may wait for a worker (running ones not counted); at least
  /// 1. A Submit() beyond it is refused at once.
  std::size_t queue_limit = 256;
  /// Longest time a task may run before the deadlock watchdog reports its
  /// worker as stuck; 0 (the default) leaves the pool unwatched. See
  /// kq_worker_pool.
  std::chrono::milliseconds stuck_limit{0};
  /// The watchdog's question about a stuck worker, on the daemon thread:
  /// the worker's thread name, its kernel thread id and how long its task
  /// has run. Its result picks the reaction as OnDeadLocked()'s does
  /// (DeadLockAction); empty: DEADLOCK_ACTION_EXIT, as the executor's base.
  std::function<int(const char* name, int thread_id,
                    std::chrono::milliseconds running)>
      on_stuck;
};

/// kq_worker_pool: a fixed number of named threads that run tasks (blocking
/// work: compression, checksums, slow flash writes) so that no executor's
/// loop stalls on them. Tasks wait in one bounded first-in, first-out
/// queue; each runs once on some worker, several at a time.
///
/// Submitting: Submit(f) returns a future for f's result or exception;
/// Submit(f, executor, continuation) runs f on a worker and then queues
/// continuation(kq_work_result<R>&) on the executor's thread through its
/// Post(), in that executor's queue order. A full queue or a stopped pool
/// refuses at once (a ready future holding std::future_error with
/// broken_promise, or false) with one level 300 line; nothing is queued.
///
/// States: running from Create() until Stop(), then stopping until every
/// worker has ended, then ended. Stop() never waits; Join(timeout) waits for
/// the workers with a bound; the destructor stops (dropping) and waits for
/// the running tasks to return, so a task that never returns makes it wait
/// forever: stop and Join() with a timeout first where that matters.
///
/// Watched: with a stuck_limit, while the deadlock watchdog is enabled
/// (kq_executor::SetDeadLockDebugMode) at Create(), every check of its
/// daemon looks at the workers; a task running longer than the limit is
/// reported at each check until it returns: on_stuck() is asked, the level
/// 300 line "%s (%d) task running for %lld ms ==> %d" (thread name, thread
/// id, running time, result) is logged, and the result is acted on as for
/// an executor (reboot, carry on, or exit() with the worker's thread id).
/// While a worker is stuck the outside watchdogs are not fed (see
/// kq_watchdog). on_stuck() is never called once the destructor has begun,
/// and the destructor waits for a call in progress (unless the call itself
/// destroys the pool).
///
/// Workers are named "<name>-<index>" (index from 0), the name cut so that
/// the whole fits the system's 15 characters. A task's exception goes to
/// its future or continuation; the worker runs on. A task that ends its
/// thread (pthread_exit(), a cancellation acted on) ends that worker only,
/// with the level 300 line "worker <thread name> ended inside a task
/// (pthread_exit or cancellation)": its future breaks (broken_promise), its
/// continuation is destroyed unrun, the other workers go on, and Join()
/// and the destructor count the worker as ended. When the last worker has
/// ended that way, the pool logs "every worker of <name> has ended" (level
/// 300) and drops what is queued (as Stop(WORKER_POOL_STOP_DROP) does); from
/// then on Submit() refuses ("Submit refused: every worker of <name> has
/// ended"). No worker is started again.
///
/// Thread safety: any thread may call Submit(), Stop() and the queries, also
/// tasks on the workers; Join() any thread but a worker's; the destructor
/// the owner. Tasks run on the workers, continuations on their executors.
class KQ_OSAL_API kq_worker_pool {
 public:
  /// Starts a pool named @p name with @p options. Refused with null and
  /// one level 300 line: a null or empty name, or an option out of range
  /// ("Invalid param"). When the system refuses a thread option, the
  /// workers started so far are stopped and joined, "Create: thread options
  /// refused: <reason>" is logged and std::system_error raised, as
  /// kq_executor::Run() does.
  static std::unique_ptr<kq_worker_pool> Create(
      const char* name, const kq_worker_pool_options& options);

  /// Stops with WORKER_POOL_STOP_DROP unless stopped, then waits for every
  /// worker to end (a worker destroying its own pool is detached instead).
  ~kq_worker_pool();

  kq_worker_pool(const kq_worker_pool&) = delete;
  kq_worker_pool& operator=(const kq_worker_pool&) = delete;

  /// Queues @p f (any callable with no arguments, moved or copied) and
  /// returns a future for its result. Refused (see above): the future is
  /// ready with std::future_error (broken_promise).
  template <class F>
  std::future<typename std::decay<
      typename std::invoke_result<typename std::decay<F>::type&>::type>::type>
  Submit(F&& f, kq_source_site site = kq_source_site::Here());

  /// Queues @p f; once it has run, queues @p continuation on @p target's
  /// thread with f's result (kq_work_result<R>&). Returns true when queued;
  /// false with one level 300 line when @p target is null ("Invalid
  /// param"), does not take jobs any more (Quit() was called, as far as the
  /// calling thread can tell, or its loop has ended: "Submit refused:
  /// <executor> has stopped"), or the pool refuses. The pool names @p target
  /// as every handle of the library does: weakly when a std::shared_ptr owns
  /// it, so that when it is gone by the time f has run, the continuation is
  /// destroyed unrun after the line "continuation dropped: its executor is
  /// gone"; when it has stopped meanwhile, Post() refuses the continuation
  /// with its own line.
  template <class F, class C>
  bool Submit(F&& f, const std::shared_ptr<kq_executor>& target,
              C&& continuation, kq_source_site site = kq_source_site::Here());
  /// As above, with @p target given by reference (an executor that no
  /// std::shared_ptr owns must then outlive the task).
  template <class F, class C>
  bool Submit(F&& f, kq_executor& target, C&& continuation,
              kq_source_site site = kq_source_site::Here());

  /// Stops taking tasks and ends the workers as @p mode says. Never waits,
  /// any thread, also a task. Returns the number of tasks dropped (0 for
  /// WORKER_POOL_STOP_DRAIN). A later call may drop what a draining stop
  /// left queued; otherwise it does nothing and returns 0. An unknown mode
  /// logs "Invalid param" (level 300) and returns -1.
  int Stop(int mode);
  /// Waits up to @p timeout for every worker to end after Stop(); true when
  /// they all have (their threads are joined). False with one level 300
  /// line before Stop() or on a worker; false without a line when the
  /// timeout passed first (call it again).
  bool Join(std::chrono::milliseconds timeout);

  /// Tasks waiting for a worker, at the moment of the call.
  std::size_t GetQueuedCount() const;
  /// True once Stop() has been called.
  bool IsStopped() const;

 private:
  class kq_worker_pool_ctx;

  explicit kq_worker_pool(std::shared_ptr<kq_worker_pool_ctx> ctx)
      : ctx_(std::move(ctx)) {}

  // Queues the task @p job (a callable), or refuses it, destroying it unrun
  // here with the refusal's line: false.
  template <class Job>
  bool Enqueue(Job&& job, const kq_source_site& site);
  // Takes a place in the queue for one task; false, with the refusal's
  // line, when the pool refuses it.
  bool Reserve();
  // Queues @p task into the place that Reserve() took; a Stop() since then
  // drops it (finished unrun, as the stop's other tasks).
  void Commit(detail::kq_job* task);
  // Gives the place back when the task could not be built.
  void Unreserve() noexcept;
  // @p target takes continuations: false with one line if not (null, or it
  // does not take jobs any more).
  static bool TargetValid(const kq_executor* target);
  template <class F, class C>
  bool SubmitTo(F&& f, kq_executor* target, C&& continuation,
                const kq_source_site& site);

  std::shared_ptr<kq_worker_pool_ctx> ctx_;
};

/// @cond KQ_OSAL_INTERNAL
namespace detail {

// Logs that a continuation's executor has gone.
KQ_OSAL_API void NoteContinuationTargetGone();

// The callable of a task with a continuation: runs fn on a worker, then
// posts the continuation with the result to its executor. Finished unrun
// (dropped by Stop(), or by the pool's end), it posts the continuation
// with std::future_error (broken_promise). pthread_exit() or a cancellation
// inside fn unwinds on and ends the worker; the continuation is then
// destroyed unrun.
template <class Fn, class Cont, class R>
struct kq_continued_job {
  // What goes to the executor: the continuation and the result.
  struct reply {
    Cont continuation;
    kq_work_result<R> result;
    void operator()() { continuation(result); }
  };

  void operator()() {
    kq_work_result<R> result;
    try {
      Compute(result, std::is_void<R>());
    } catch (...) {
      if (IsThreadExitUnwind()) throw;
      result.error_ = std::current_exception();
    }
    Reply(std::move(result));
  }
  void Unrun() {
    kq_work_result<R> result;
    result.error_ = std::make_exception_ptr(
        std::future_error(std::future_errc::broken_promise));
    Reply(std::move(result));
  }

  void Compute(kq_work_result<R>&, std::true_type) { fn(); }
  void Compute(kq_work_result<R>& result, std::false_type) {
    result.value_.emplace(fn());
  }
  void Reply(kq_work_result<R>&& result) {
    const std::shared_ptr<kq_executor> executor = target.Lock();
    if (!executor) {
      NoteContinuationTargetGone();
      return;
    }
    executor->Post(reply{std::move(continuation), std::move(result)}, site);
  }

  Fn fn;
  kq_executor_ref target;
  Cont continuation;
  // Where Submit() was called: the continuation's job is named by it too.
  kq_source_site site;
};

}  // namespace detail
/// @endcond

template <class Job>
bool kq_worker_pool::Enqueue(Job&& job, const kq_source_site& site) {
  if (!Reserve()) return false;
  detail::kq_job* task;
  try {
    // The pool's own list links its tasks: no room in front.
    task = detail::MakeJob<typename std::decay<Job>::type>(
        0, std::forward<Job>(job));
  } catch (...) {
    Unreserve();
    throw;
  }
  task->origin = detail::OriginOf(site);
  Commit(task);
  return true;
}

template <class F>
std::future<typename std::decay<
    typename std::invoke_result<typename std::decay<F>::type&>::type>::type>
kq_worker_pool::Submit(F&& f, kq_source_site site) {
  using Fn = typename std::decay<F>::type;
  static_assert(std::is_invocable<Fn&>::value,
                "Submit() takes a callable with no arguments");
  using R = typename std::decay<typename std::invoke_result<Fn&>::type>::type;
  detail::kq_promise_job<Fn, R> job{Fn(std::forward<F>(f)), std::promise<R>()};
  std::future<R> future = job.promise.get_future();
  // Refused: the job, and with it the promise, is destroyed here unrun.
  Enqueue(std::move(job), site);
  return future;
}

template <class F, class C>
bool kq_worker_pool::Submit(F&& f, const std::shared_ptr<kq_executor>& target,
                            C&& continuation, kq_source_site site) {
  return SubmitTo(std::forward<F>(f), target.get(),
                  std::forward<C>(continuation), site);
}

template <class F, class C>
bool kq_worker_pool::Submit(F&& f, kq_executor& target, C&& continuation,
                            kq_source_site site) {
  return SubmitTo(std::forward<F>(f), &target, std::forward<C>(continuation),
                  site);
}

template <class F, class C>
bool kq_worker_pool::SubmitTo(F&& f, kq_executor* target, C&& continuation,
                              const kq_source_site& site) {
  using Fn = typename std::decay<F>::type;
  using Cont = typename std::decay<C>::type;
  static_assert(std::is_invocable<Fn&>::value,
                "Submit() takes a callable with no arguments");
  using R = typename std::decay<typename std::invoke_result<Fn&>::type>::type;
  static_assert(std::is_invocable<Cont&, kq_work_result<R>&>::value,
                "the continuation takes a kq_work_result<R>&");
  if (!TargetValid(target)) return false;
  return Enqueue(
      detail::kq_continued_job<Fn, Cont, R>{
          Fn(std::forward<F>(f)), detail::kq_executor_ref(*target),
          Cont(std::forward<C>(continuation)), site},
      site);
}

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_WORKER_POOL_H
