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

#include "kq_osal/executor.h"
#include "kq_osal/export.h"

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

  /// @cond KQ_OSAL_INTERNAL
  std::optional<R> value_;
  std::exception_ptr error_;
  /// @endcond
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

  /// @cond KQ_OSAL_INTERNAL
  std::exception_ptr error_;
  /// @endcond
};

/// Settings of a worker pool, read once by kq_worker_pool::Create().
struct kq_worker_pool_options {
  /// Worker threads; at least 1.
  int threads = 1;
  /// Tasks that may wait for a worker (running ones not counted); at least
  /// 1. A Submit() beyond it is refused at once.
  std::size_t queue_limit = 256;
  /// Stack size of each worker in bytes, as the executor's
  /// SetThreadStackSize() takes it (0: the system's default).
  std::size_t stack_size = 0;
  /// True: the workers get @p policy and @p priority, with the limits of
  /// the executor's SetThreadScheduling(); false: both are inherited.
  bool explicit_scheduling = false;
  /// Scheduling policy (SCHED_OTHER, SCHED_FIFO or SCHED_RR) when
  /// explicit_scheduling is set.
  int policy = 0;
  /// Scheduling priority, within the policy's range, when
  /// explicit_scheduling is set.
  int priority = 0;
  /// The CPUs the workers may run on, as SetThreadAffinity() takes them
  /// (empty: inherited).
  std::vector<int> cpus;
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
/// and the destructor count the worker as ended.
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
  Submit(F&& f);

  /// Queues @p f; once it has run, queues @p continuation on @p target's
  /// thread with f's result (kq_work_result<R>&). Returns true when queued;
  /// false with one level 300 line when @p target is null ("Invalid
  /// param"), has stopped ("Submit refused: <executor> has stopped"), or
  /// the pool refuses. The pool keeps only a weak reference to @p target:
  /// when it is gone by the time f has run, the continuation is destroyed
  /// unrun after the line "continuation dropped: its executor is gone"; when
  /// it has stopped, Post() refuses it with its own line.
  template <class F, class C>
  bool Submit(F&& f, const std::shared_ptr<kq_executor>& target,
              C&& continuation);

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

  /// @cond KQ_OSAL_INTERNAL
  // What finish() does with a task before it destroys it.
  enum finish_mode : int {
    FINISH_DISCARD = 0,  // refused: nobody is told
    FINISH_DROP = 1,     // dropped by Stop(): the waiter gets the error
    FINISH_RUN = 2,      // run on a worker
  };
  // A queued task; finish() destroys it.
  struct task {
    void (*finish)(task* self, int mode);
    task* next = nullptr;
  };
  class kq_worker_pool_ctx;
  /// @endcond

 private:
  explicit kq_worker_pool(std::shared_ptr<kq_worker_pool_ctx> ctx)
      : ctx_(std::move(ctx)) {}

  template <class Fn, class R>
  struct future_task;
  template <class Fn, class Cont, class R>
  struct continued_task;

  // Queues @p t; false (the task destroyed unrun, one line) when refused.
  bool Enqueue(task* t);
  // Executor @p target accepts continuations: false with one line if not.
  static bool TargetValid(const std::shared_ptr<kq_executor>& target);
  // Logs that a continuation's executor has gone.
  static void NoteTargetGone();

  std::shared_ptr<kq_worker_pool_ctx> ctx_;
};

/// @cond KQ_OSAL_INTERNAL
template <class Fn, class R>
struct kq_worker_pool::future_task : kq_worker_pool::task {
  template <class F>
  explicit future_task(F&& f)
      : task{&future_task::Finish}, fn(std::forward<F>(f)) {}

  static void Finish(task* base, int mode) {
    std::unique_ptr<future_task> self(static_cast<future_task*>(base));
    if (mode != FINISH_RUN) return;  // the promise breaks as it goes
    try {
      Fulfil(*self, std::is_void<R>());
    } catch (...) {
      // pthread_exit() or a cancellation (no exception object) unwinds on
      // and ends the worker; the promise then breaks.
      if (!std::current_exception()) throw;
      self->promise.set_exception(std::current_exception());
    }
  }
  static void Fulfil(future_task& self, std::true_type) {
    self.fn();
    self.promise.set_value();
  }
  static void Fulfil(future_task& self, std::false_type) {
    self.promise.set_value(self.fn());
  }

  Fn fn;
  std::promise<R> promise;
};

template <class Fn, class Cont, class R>
struct kq_worker_pool::continued_task : kq_worker_pool::task {
  template <class F, class C>
  continued_task(F&& f, std::weak_ptr<kq_executor> to, C&& c)
      : task{&continued_task::Finish},
        fn(std::forward<F>(f)),
        target(std::move(to)),
        continuation(std::forward<C>(c)) {}

  // What goes to the executor: the continuation and the result.
  struct reply {
    Cont continuation;
    kq_work_result<R> result;
    void operator()() { continuation(result); }
  };

  static void Finish(task* base, int mode) {
    std::unique_ptr<continued_task> self(static_cast<continued_task*>(base));
    if (mode == FINISH_DISCARD) return;
    kq_work_result<R> result;
    if (mode == FINISH_RUN) {
      try {
        Compute(*self, result, std::is_void<R>());
      } catch (...) {
        // pthread_exit() or a cancellation unwinds on; the continuation is
        // destroyed unrun.
        if (!std::current_exception()) throw;
        result.error_ = std::current_exception();
      }
    } else {
      result.error_ = std::make_exception_ptr(
          std::future_error(std::future_errc::broken_promise));
    }
    const std::shared_ptr<kq_executor> executor = self->target.lock();
    if (!executor) {
      NoteTargetGone();
      return;
    }
    executor->Post(reply{std::move(self->continuation), std::move(result)});
  }
  static void Compute(continued_task& self, kq_work_result<R>&,
                      std::true_type) {
    self.fn();
  }
  static void Compute(continued_task& self, kq_work_result<R>& result,
                      std::false_type) {
    result.value_.emplace(self.fn());
  }

  Fn fn;
  std::weak_ptr<kq_executor> target;
  Cont continuation;
};
/// @endcond

template <class F>
std::future<typename std::decay<
    typename std::invoke_result<typename std::decay<F>::type&>::type>::type>
kq_worker_pool::Submit(F&& f) {
  using Fn = typename std::decay<F>::type;
  static_assert(std::is_invocable<Fn&>::value,
                "Submit() takes a callable with no arguments");
  using R = typename std::decay<typename std::invoke_result<Fn&>::type>::type;
  std::unique_ptr<future_task<Fn, R>> t(
      new future_task<Fn, R>(std::forward<F>(f)));
  std::future<R> future = t->promise.get_future();
  // Refused: the task, and with it the promise, is destroyed unrun.
  Enqueue(t.release());
  return future;
}

template <class F, class C>
bool kq_worker_pool::Submit(F&& f, const std::shared_ptr<kq_executor>& target,
                            C&& continuation) {
  using Fn = typename std::decay<F>::type;
  using Cont = typename std::decay<C>::type;
  static_assert(std::is_invocable<Fn&>::value,
                "Submit() takes a callable with no arguments");
  using R = typename std::decay<typename std::invoke_result<Fn&>::type>::type;
  static_assert(std::is_invocable<Cont&, kq_work_result<R>&>::value,
                "the continuation takes a kq_work_result<R>&");
  if (!TargetValid(target)) return false;
  return Enqueue(new continued_task<Fn, Cont, R>(
      std::forward<F>(f), std::weak_ptr<kq_executor>(target),
      std::forward<C>(continuation)));
}

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_WORKER_POOL_H
