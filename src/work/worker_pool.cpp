// SPDX-License-Identifier: MIT
// kq_worker_pool: worker threads over one bounded queue of tasks, and the
// pool's side of the deadlock watchdog.
//
// A task is a job (kq_osal/detail/job.h) linked through the job's own link
// into one list under one mutex; a worker that finds it empty sleeps on a
// condition variable, and a submit signals only while some worker sleeps,
// so a busy pool takes no system call per task. A submit takes its place
// in the queue (Reserve()) before the task is built, so that a refusal is
// decided before anything of the caller's is built into a job, and a task
// that was accepted is only ever run or finished unrun. The pool's state
// (running or stopped, workers left) is one state word.
//
// The workers and the watchdog share the context through std::shared_ptr:
// the pool object owns the threads and joins them, but a check in progress
// on the daemon thread may hold the context a moment longer, and then
// frees it there.
//
// Watching: each worker publishes when its current task started (0 while
// it waits), read by the daemon's checks with atomic loads; nothing is
// measured when the pool is not watched. The destructor's removal from the
// watchdog waits for a check in progress; a check whose hook destroys the
// pool holds the context itself until it is done with it.
#include "kq_osal/worker_pool.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>

#include "executor/executor_internal.h"
#include "foundation/log_macros.h"
#include "foundation/running.h"
#include "foundation/state_word.h"
#include "foundation/thread.h"
#include "kq_osal/base.h"
#include "watchdog/watchdog_registry.h"

namespace kq {
namespace osal {

// The pool's phases: it takes tasks until Stop().
enum pool_phase : int { kPoolRunning = 0, kPoolStopped = 1 };

struct pool_state_traits {
  using phase = pool_phase;
  static constexpr unsigned kPhaseBits = 1;
  static constexpr bool Legal(phase from, phase to) {
    return from == kPoolRunning && to == kPoolStopped;
  }
};

using pool_state = kq_state_word<pool_state_traits>;

// Every worker ended inside a task: nothing would ever run a task again.
constexpr pool_state::word kNoWorkers = 1u << 1;

namespace {

// Linux keeps at most 15 characters of a thread name.
constexpr std::size_t kThreadNameMax = 15;

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool PoolOptionsValid(const char* name, const kq_worker_pool_options& o) {
  return name != nullptr && *name != '\0' && o.threads >= 1 &&
         o.queue_limit >= 1 && o.stuck_limit.count() >= 0 &&
         ThreadOptionsValid(o);
}

// "<name>-<index>" into @p out, the name cut so that the whole fits
// kThreadNameMax.
void WorkerName(const std::string& pool, int index,
                char (&out)[kThreadNameMax + 1]) {
  char suffix[12];
  const int suffix_len = std::snprintf(suffix, sizeof suffix, "-%d", index);
  const int room = static_cast<int>(kThreadNameMax) - suffix_len;
  std::snprintf(out, sizeof out, "%.*s%s", room, pool.c_str(), suffix);
}

}  // namespace

void detail::NoteContinuationTargetGone() {
  KQ_LOG_ERROR_AS("Submit", "continuation dropped: its executor is gone");
}

// Hidden: only this file and the watchdog (through kq_watched) see it.
class __attribute__((visibility("hidden")))
kq_worker_pool::kq_worker_pool_ctx final
    : public kq_watched,
      public std::enable_shared_from_this<kq_worker_pool_ctx> {
 public:
  kq_worker_pool_ctx(const char* pool_name, const kq_worker_pool_options& o)
      : name(pool_name),
        queue_limit(o.queue_limit),
        stuck_limit(o.stuck_limit),
        on_stuck(o.on_stuck),
        running(o.threads),
        workers(static_cast<std::size_t>(o.threads)),
        threads(new std::unique_ptr<kq_thread>[workers.size()]) {
    for (std::size_t i = 0; i < workers.size(); ++i) {
      WorkerName(name, static_cast<int>(i), workers[i].name);
    }
  }
  ~kq_worker_pool_ctx() { DropAll(); }

  // Takes tasks: not stopped, and some worker left.
  bool Accepting() const {
    const pool_state::word w = state.Load();
    return pool_state::PhaseOf(w) == kPoolRunning && (w & kNoWorkers) == 0;
  }

  void Work(std::size_t index);
  // Takes every queued task out and finishes each unrun, outside the lock;
  // returns how many there were.
  int DropAll();

  void CheckStuck(kq_stuck_report& report) override;

  struct worker {
    char name[kThreadNameMax + 1];
    std::atomic<int> thread_id{0};
    // Steady-clock nanoseconds at the start of the running task; 0 while
    // the worker waits. Written only while the pool is watched.
    std::atomic<int64_t> task_started_ns{0};
    // The running task's origin (its Submit() site), for the report.
    kq_running running;
  };

  const std::string name;
  const std::size_t queue_limit;
  const std::chrono::milliseconds stuck_limit;
  const std::function<int(const char*, int, std::chrono::milliseconds)>
      on_stuck;

  pool_state state{kPoolRunning};

  mutable std::mutex mutex;
  std::condition_variable work_ready;    // a task was queued, or Stop()
  std::condition_variable worker_ended;  // for Join()
  detail::kq_job* head = nullptr;        // under mutex
  detail::kq_job* tail = nullptr;        // under mutex
  std::size_t queued = 0;                // under mutex
  std::size_t reserved = 0;              // places taken by submits; under mutex
  int sleeping = 0;                      // workers waiting; under mutex
  // Workers not yet ended, counted from the start: a worker can only end
  // after Stop(), which comes after Create() has started them all or given
  // up (and then nobody asks), or inside a task.
  int running;  // under mutex

  std::vector<worker> workers;  // fixed at construction
  // The owner's thread only (Create(), Join(), the destructor); as many as
  // were started.
  std::unique_ptr<std::unique_ptr<kq_thread>[]> threads;
  std::size_t started = 0;

  // Set by the destructor once no check can start on the pool any more;
  // read by a check whose hook destroyed the pool.
  bool reports_closed = false;
};

void kq_worker_pool::kq_worker_pool_ctx::Work(std::size_t index) {
  worker& self = workers[index];
  pthread_setname_np(pthread_self(), self.name);
  self.thread_id.store(get_current_thread_id());
  const bool watched = stuck_limit.count() > 0;
  std::unique_lock<std::mutex> lock(mutex);
  // Counts the worker out however it leaves, also when a task unwinds its
  // thread (the lock is then not held).
  struct leaving {
    kq_worker_pool_ctx& pool;
    worker& self;
    std::unique_lock<std::mutex>& lock;
    bool in_task = false;
    ~leaving() {
      self.task_started_ns.store(0);
      if (!lock.owns_lock()) lock.lock();
      const bool last = --pool.running == 0;
      pool.worker_ended.notify_all();
      if (!last || !in_task || !pool.Accepting()) return;
      // The last worker ended inside a task while the pool still took
      // tasks: nothing would run them, so the pool refuses from now on and
      // what was queued is dropped, as by Stop().
      pool.state.Raise(kNoWorkers);
      lock.unlock();
      KQ_LOG_ERROR_AS("Work", "every worker of %s has ended",
                      pool.name.c_str());
      try {
        pool.DropAll();
      } catch (...) {
        // A continuation that could not be queued (no memory); the thread
        // is ending already.
      }
    }
  } leave{*this, self, lock};
  for (;;) {
    while (head == nullptr && Accepting()) {
      ++sleeping;
      work_ready.wait(lock);
      --sleeping;
    }
    detail::kq_job* const task = head;
    if (task == nullptr) break;  // stopped and drained
    head = task->next;
    if (head == nullptr) tail = nullptr;
    --queued;
    lock.unlock();
    if (watched) {
      self.running.Publish(task->origin);
      self.task_started_ns.store(SteadyNowNs());
    }
    leave.in_task = true;
    try {
      task->finish(task, true);
    } catch (...) {
      if (IsThreadExitUnwind()) {
        KQ_LOG_ERROR(
            "worker %s ended inside a task (pthread_exit or cancellation)",
            self.name);
        throw;
      }
      // The task's own exceptions went to its future or continuation; only
      // queueing the continuation can fail here (no memory for the job).
      KQ_LOG_ERROR("worker exception: a continuation could not be queued");
    }
    leave.in_task = false;
    if (watched) self.task_started_ns.store(0);
    lock.lock();
  }
}

int kq_worker_pool::kq_worker_pool_ctx::DropAll() {
  detail::kq_job* list;
  {
    std::lock_guard<std::mutex> lock(mutex);
    list = head;
    head = tail = nullptr;
    queued = 0;
  }
  int count = 0;
  while (list != nullptr) {
    detail::kq_job* const task = list;
    list = list->next;
    ++count;
    task->finish(task, false);
  }
  return count;
}

void kq_worker_pool::kq_worker_pool_ctx::CheckStuck(kq_stuck_report& report) {
  // The hook may destroy the pool: the context stays until the loop ends.
  const std::shared_ptr<kq_worker_pool_ctx> keep = shared_from_this();
  const int64_t now = SteadyNowNs();
  for (const worker& w : workers) {
    const int64_t began = w.task_started_ns.load();
    if (began == 0) continue;
    const std::chrono::milliseconds ran(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::nanoseconds(now - began)));
    if (ran <= stuck_limit) continue;
    const int thread_id = w.thread_id.load();
    std::string what = Describe(w.running.Read());
    // A pool runs tasks, submitted rather than posted.
    if (what.compare(0, 16, "a job posted at ") == 0) {
      what.replace(0, 16, "a task submitted at ");
    }
    const int result = on_stuck ? on_stuck(w.name, thread_id, ran)
                                : static_cast<int>(DEADLOCK_ACTION_EXIT);
    report.Report(w.name, thread_id, ran, result, what);
    // The hook destroyed the pool: its answer counted, but no other worker
    // is asked about.
    if (reports_closed) return;
  }
}

std::unique_ptr<kq_worker_pool> kq_worker_pool::Create(
    const char* name, const kq_worker_pool_options& options) {
  if (!PoolOptionsValid(name, options)) {
    KQ_LOG_ERROR("Invalid param");
    return nullptr;
  }
  std::shared_ptr<kq_worker_pool_ctx> ctx =
      std::make_shared<kq_worker_pool_ctx>(name, options);
  // Made before the threads, so that a refused option stops and joins the
  // ones already started.
  std::unique_ptr<kq_worker_pool> pool(new kq_worker_pool(ctx));
  try {
    for (; ctx->started < ctx->workers.size(); ++ctx->started) {
      const std::size_t i = ctx->started;
      ctx->threads[i].reset(new kq_thread(options, [ctx, i] { ctx->Work(i); }));
    }
  } catch (const std::system_error& e) {
    KQ_LOG_ERROR("Create: thread options refused: %s", e.what());
    throw;  // ~kq_worker_pool() stops and joins what was started
  }
  if (options.stuck_limit.count() > 0) watchdog::OnWatchedCreated(ctx.get());
  return pool;
}

kq_worker_pool::~kq_worker_pool() {
  kq_worker_pool_ctx* const ctx = ctx_.get();
  // Waits for a check in progress on another thread; within one on the
  // daemon thread, tells it to ask about no other worker.
  if (ctx->stuck_limit.count() > 0) {
    watchdog::OnWatchedDestroying(ctx);
    ctx->reports_closed = true;
  }
  Stop(WORKER_POOL_STOP_DROP);
  for (std::size_t i = 0; i < ctx->started; ++i) {
    kq_thread* const thread = ctx->threads[i].get();
    if (!thread->joinable()) continue;  // Join() got it
    if (thread->IsCurrent()) {
      // A task destroys its own pool: the worker ends after it returns and
      // holds the context until then.
      thread->detach();
    } else {
      thread->join();
    }
  }
}

bool kq_worker_pool::Reserve() {
  kq_worker_pool_ctx* const ctx = ctx_.get();
  std::unique_lock<std::mutex> lock(ctx->mutex);
  const pool_state::word w = ctx->state.Load();
  if (pool_state::PhaseOf(w) != kPoolRunning) {
    lock.unlock();
    KQ_LOG_ERROR_AS("Submit", "Submit refused: %s has stopped",
                    ctx->name.c_str());
    return false;
  }
  if ((w & kNoWorkers) != 0) {
    lock.unlock();
    KQ_LOG_ERROR_AS("Submit", "Submit refused: every worker of %s has ended",
                    ctx->name.c_str());
    return false;
  }
  if (ctx->queued + ctx->reserved >= ctx->queue_limit) {
    lock.unlock();
    KQ_LOG_ERROR_AS("Submit",
                    "Submit refused: the queue of %s is full (%zu tasks)",
                    ctx->name.c_str(), ctx->queue_limit);
    return false;
  }
  ++ctx->reserved;
  return true;
}

void kq_worker_pool::Unreserve() noexcept {
  kq_worker_pool_ctx* const ctx = ctx_.get();
  std::lock_guard<std::mutex> lock(ctx->mutex);
  --ctx->reserved;
}

void kq_worker_pool::Commit(detail::kq_job* task) {
  kq_worker_pool_ctx* const ctx = ctx_.get();
  std::unique_lock<std::mutex> lock(ctx->mutex);
  --ctx->reserved;
  if (!ctx->Accepting()) {
    // Accepted, then dropped by a Stop() (or the end of the last worker)
    // that came in between: as the stop's other tasks.
    lock.unlock();
    task->finish(task, false);
    return;
  }
  task->next = nullptr;
  if (ctx->tail != nullptr) {
    ctx->tail->next = task;
  } else {
    ctx->head = task;
  }
  ctx->tail = task;
  ++ctx->queued;
  const bool wake = ctx->sleeping > 0;
  lock.unlock();
  if (wake) ctx->work_ready.notify_one();
}

bool kq_worker_pool::TargetValid(const kq_executor* target) {
  if (target == nullptr) {
    KQ_LOG_ERROR_AS("Submit", "Invalid param");
    return false;
  }
  // The test that Post() makes: a continuation queued now could run.
  if (!kq_executor_access::AcceptsJobs(*target)) {
    KQ_LOG_ERROR_AS("Submit", "Submit refused: %s has stopped",
                    target->GetName());
    return false;
  }
  return true;
}

int kq_worker_pool::Stop(int mode) {
  if (mode != WORKER_POOL_STOP_DRAIN && mode != WORKER_POOL_STOP_DROP) {
    KQ_LOG_ERROR("Invalid param");
    return -1;
  }
  kq_worker_pool_ctx* const ctx = ctx_.get();
  {
    std::lock_guard<std::mutex> lock(ctx->mutex);
    ctx->state.TryMove(kPoolRunning, kPoolStopped);
  }
  // Sleeping workers wake to drain or to end.
  ctx->work_ready.notify_all();
  return mode == WORKER_POOL_STOP_DROP ? ctx->DropAll() : 0;
}

bool kq_worker_pool::Join(std::chrono::milliseconds timeout) {
  kq_worker_pool_ctx* const ctx = ctx_.get();
  for (std::size_t i = 0; i < ctx->started; ++i) {
    if (ctx->threads[i]->IsCurrent()) {
      KQ_LOG_ERROR("Join refused: called on a worker of %s", ctx->name.c_str());
      return false;
    }
  }
  {
    std::unique_lock<std::mutex> lock(ctx->mutex);
    if (ctx->state.Phase() == kPoolRunning) {
      lock.unlock();
      KQ_LOG_ERROR("Join refused: %s has not been stopped", ctx->name.c_str());
      return false;
    }
    if (!ctx->worker_ended.wait_for(lock, timeout,
                                    [ctx] { return ctx->running == 0; })) {
      return false;
    }
  }
  // Every worker has left its loop: the joins return at once.
  for (std::size_t i = 0; i < ctx->started; ++i) {
    if (ctx->threads[i]->joinable()) ctx->threads[i]->join();
  }
  return true;
}

std::size_t kq_worker_pool::GetQueuedCount() const {
  std::lock_guard<std::mutex> lock(ctx_->mutex);
  return ctx_->queued;
}

bool kq_worker_pool::IsStopped() const {
  return ctx_->state.Phase() == kPoolStopped;
}

}  // namespace osal
}  // namespace kq
