// SPDX-License-Identifier: MIT
// Executor life cycle: construction, Run and the start handshake, the thread
// body, Quit and the quit job, Join, the queries and destruction.
#include "kq_osal/executor.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "executor/executor_context.h"
#include "executor/executor_internal.h"
#include "foundation/assert.h"
#include "foundation/log_macros.h"

namespace kq {
namespace osal {
namespace {

// Inside a catch block: the text that "thread exception %s" reports for the
// exception being handled. The pointer stays valid while that catch block
// runs, since the exception object lives until it ends.
const char* CurrentExceptionText() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The one watcher of executors' construction and destruction (the deadlock
// watchdog), once installed.
std::atomic<kq_executor_watcher*> g_watcher{nullptr};

// A null name is refused before anything is built, as std::string does on
// the standard libraries that check it (libstdc++): with a logic error.
const char* CheckedName(const char* name) {
  if (name == nullptr) {
    throw std::logic_error("kq_executor: the name must not be null");
  }
  return name;
}

}  // namespace

kq_executor::kqexecutor_context::kqexecutor_context(kq_executor* owner_executor,
                                                    const char* executor_name,
                                                    bool blocking_mode)
    : name(CheckedName(executor_name)),
      owner(owner_executor),
      blocking(blocking_mode),
      work_guard(asio::make_work_guard(io_ctx)) {
  running.SetSink(this);
  jobs.SetRunning(&running);
}

void kq_executor::kqexecutor_context::SlowJob(
    const detail::kq_origin& origin, std::chrono::nanoseconds took) noexcept {
  slow_jobs.fetch_add(1, std::memory_order_relaxed);
  const auto ns = static_cast<uint64_t>(took.count());
  if (ns > longest_job_ns.load(std::memory_order_relaxed)) {
    longest_job_ns.store(ns, std::memory_order_relaxed);
  }
  // One line a second at the most: a flood of slow jobs must not become a
  // flood of lines, which would slow the loop further.
  const std::chrono::steady_clock::time_point now =
      std::chrono::steady_clock::now();
  if (last_slow_line.time_since_epoch().count() != 0 &&
      now - last_slow_line < kSlowLinePeriod) {
    ++slow_unlogged;
    return;
  }
  last_slow_line = now;
  const unsigned long long unlogged = slow_unlogged;
  slow_unlogged = 0;
  try {
    std::string what = Describe(origin);
    // "job posted at ...": the line names the job, not "a job".
    if (what.compare(0, 2, "a ") == 0) what.erase(0, 2);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    if (unlogged == 0) {
      KQ_LOG_ERROR_AS("SlowJob", "%s: %s ran %lld ms", name.c_str(),
                      what.c_str(), ms);
    } else {
      KQ_LOG_ERROR_AS("SlowJob",
                      "%s: %s ran %lld ms (and %llu more slow jobs since the "
                      "last such line)",
                      name.c_str(), what.c_str(), ms, unlogged);
    }
  } catch (...) {
    // No memory for the text: the job stays counted.
  }
}

kq_executor::kqexecutor_context::~kqexecutor_context() = default;

kq_executor::kqexecutor_context::unrun_report::~unrun_report() {
  // Queueing failures count too; they also raised to their caller.
  const std::size_t destroyed = ctx_.jobs.ApplicationJobsUnrun();
  if (destroyed != 0) {
    KQ_LOG_ERROR_AS("~kq_executor", "%s destroyed %zu queued jobs unrun",
                    ctx_.name.c_str(), destroyed);
  }
}

void kq_executor::kqexecutor_context::Start() {
  {
    std::unique_lock<std::mutex> lock(ready_mutex);
    ready_cv.wait(lock, [this] { return state.Has(kReady); });
  }
  // Linux refuses names of 16 or more bytes; the thread then keeps the name
  // it inherited, while the log lines still show the full name.
  KQ_ASSERT(blocking || (thread && thread->IsCurrent()));
  if (blocking) {
    // Run()'s caller gets its own name back when Run() returns: on the main
    // thread the name is the process's, in ps and /proc/<pid>/comm.
    if (pthread_getname_np(pthread_self(), caller_name, sizeof caller_name) !=
        0) {
      caller_name[0] = '\0';
    }
  }
  pthread_setname_np(pthread_self(), name.c_str());
  thread_id.store(get_current_thread_id());
  KQ_LOG_NOTICE("Threadname: %s, ThreadId: %d started", name.c_str(),
                thread_id.load());
}

void kq_executor::kqexecutor_context::WaitForReady() {
  // Notified under the lock: once the thread is released it may run a job
  // that ends the executor, so nothing here may touch the context after the
  // unlock.
  std::lock_guard<std::mutex> lock(ready_mutex);
  state.Raise(kReady);
  ready_cv.notify_all();
}

void kq_executor::kqexecutor_context::QuitJob() {
  KQ_ASSERT(IsLoopThread());
  state.MoveTo(EXECUTOR_STATE_STOPPED);
  owner_check.reset();
  signals.reset();
  active_timers.clear();
  work_guard.reset();
  // The loop returns once this job has finished; the completions that the
  // resets above queued are never delivered, nor the jobs queued behind.
  jobs.StopLoop();
}

void kq_executor::kqexecutor_context::EndLoopHandles() {
  KQ_ASSERT(IsLoopThread());
  // A handle's release may drop the last other reference to it, or to
  // another handle: the list keeps each alive until all are done.
  std::vector<std::shared_ptr<kq_loop_handle>> ending;
  ending.swap(handles);
  for (const std::shared_ptr<kq_loop_handle>& handle : ending) {
    handle->EndWithLoop();
  }
}

void kq_executor::kqexecutor_context::EndPendingCalls() {
  // The loop never runs again (an executor runs once): a Call() whose job is
  // still queued (behind the quit job, or posted to a loop that never ran)
  // would leave its caller waiting until the executor is destroyed. Its
  // job stays queued, to be destroyed with the loop as every other job.
  std::lock_guard<std::mutex> lock(calls_mutex);
  calls_closed = true;
  while (detail::kq_pending_call* const pending = pending_calls) {
    pending_calls = pending->next;
    if (pending_calls != nullptr) pending_calls->prev = nullptr;
    pending->next = nullptr;
    pending->executor = nullptr;
    pending->abandon(pending->owner);
  }
}

void kq_executor::kqexecutor_context::WarnMissingQuit(const char* func) {
  const executor_state::word before = state.Load();
  if ((before & (kQuitCalled | kQuitWarned)) != 0) return;
  if ((state.Raise(kQuitWarned) & kQuitWarned) != 0) return;
  KQ_LOG_NOTICE_AS(func, "YOU MUST CALL QUIT");
}

void kq_executor::kqexecutor_context::ArmOwnerCheck() {
  if (state.Has(kQuitCalled) || !keep_alive) return;
  if (!owner_check) owner_check.emplace(io_ctx);
  kqexecutor_context* const ctx = this;
  owner_check->ArmAfter(kOwnerCheckPeriod,
                        [ctx](const kq_deadline::wake& wake) {
                          if (wake.expired()) ctx->CheckOwner();
                        });
}

void kq_executor::kqexecutor_context::CheckOwner() {
  // Only this thread holds keep_alive. A count of 1 means every owner has
  // gone; a weak reference (the watchdog's, the quit job's) may lock it for
  // a moment, but that is no owner coming back.
  if (keep_alive.use_count() == 1) {
    // Under the destructor's name, as the line that it stands for: it is
    // the same warning, said when the owner let go rather than when the
    // executor is finally destroyed. The executor runs on.
    WarnMissingQuit("~kq_executor");
    return;
  }
  ArmOwnerCheck();
}

void kq_executor::kqexecutor_context::ArmOwnerCheckOrSayWhy() {
  try {
    ArmOwnerCheck();
  } catch (const std::exception& e) {
    // No timer (no memory, no descriptor): the executor runs without the
    // early warning; its destructor still warns.
    KQ_LOG_ERROR("%s: no check for a dropped owner: %s", name.c_str(),
                 e.what());
  }
}

struct kq_executor::kqexecutor_context::owner_check_job {
  kqexecutor_context* ctx;
  void operator()() const { ctx->ArmOwnerCheckOrSayWhy(); }
};

void kq_executor::kqexecutor_context::QueueOwnerCheck() {
  try {
    detail::kq_job* const job =
        jobs.Make<owner_check_job>(owner_check_job{this});
    job->origin = detail::kq_origin::Library("the check for a dropped owner");
    jobs.Queue(job);
  } catch (const std::exception& e) {
    KQ_LOG_ERROR("%s: no check for a dropped owner: %s", name.c_str(),
                 e.what());
  }
}

kq_executor::kq_executor(const char* name, bool blocking)
    : kq_base(nullptr), context_(new kqexecutor_context(this, name, blocking)) {
  if (kq_executor_watcher* const watcher = g_watcher.load()) {
    watcher->OnConstructed(this);
  }
}

kq_executor::~kq_executor() {
  if (kq_executor_watcher* const watcher = g_watcher.load()) {
    watcher->OnDestroying(this);
  }

  kqexecutor_context* const ctx = context_.get();
  ctx->WarnMissingQuit(__func__);

  bool in_thread_proc = false;
  {
    std::lock_guard<std::mutex> lock(ctx->proc_mutex);
    in_thread_proc = ctx->state.Has(kInThreadProc);
  }
  if (in_thread_proc && ctx->IsLoopThread()) {
    // Deleted on its own thread, inside a job or a hook, while no reference
    // of the thread protects it (no std::shared_ptr owned it at Run()): the
    // loop is still on the stack below us. Stop it and hand the context to
    // ThreadProc(), which frees it once the loop has returned.
    ctx->state.Raise(kOrphaned);
    ctx->jobs.StopLoop();
    if (ctx->thread && ctx->thread->joinable()) ctx->thread->detach();
    context_.release();
    return;
  }

  const bool joinable = ctx->thread && ctx->thread->joinable();
  if (in_thread_proc) {
    // The thread still runs its body on another thread. An executor owned
    // by a std::shared_ptr at Run() cannot get here (its thread holds a
    // reference until its body is done), so this one had no owner: stop it
    // and wait, since the context must outlive the loop.
    KQ_LOG_ERROR(
        "executor %s destroyed before its thread was joined: stopping its loop "
        "and waiting for the thread",
        ctx->name.c_str());
    ctx->state.Raise(kDestroying);
    ctx->jobs.StopLoop();
    if (joinable) {
      ctx->thread->join();
    } else {
      // Blocking mode, with Run() still going on another thread.
      std::unique_lock<std::mutex> lock(ctx->proc_mutex);
      ctx->proc_cv.wait(lock, [ctx] { return !ctx->state.Has(kInThreadProc); });
    }
  } else if (joinable) {
    // The thread's body is done: it calls no hook any more and only returns.
    if (ctx->thread->IsCurrent()) {
      // Its own last step dropped the last reference: it ends by itself
      // once this destructor has returned, touching nothing of the executor.
      ctx->thread->detach();
    } else {
      ctx->thread->join();  // returns at once: the owner skipped Join()
    }
  }
}

void kq_executor::Run() {
  kqexecutor_context* const ctx = context_.get();
  if (!ctx->state.TryMove(EXECUTOR_STATE_BUILT, EXECUTOR_STATE_STARTING)) {
    // A loop stopped by its quit job cannot run again, and OnThreadInit()
    // and OnThreadExit() must not run twice: an executor runs once.
    // Decided on the state word: another Run() may be storing the thread
    // handle.
    if (!ctx->blocking && !ctx->state.Has(kJoined)) {
      KQ_LOG_ERROR("Run refused: the thread of %s has not been joined",
                   ctx->name.c_str());
    } else {
      KQ_LOG_ERROR("Run refused: %s has already run", ctx->name.c_str());
    }
    return;
  }
  // The thread's own reference, taken before the thread exists. Empty when
  // no std::shared_ptr owns the executor (then weak_from_this() is empty).
  ctx->keep_alive = weak_from_this().lock();
  if (ctx->blocking) {
    ctx->state.Raise(kReady);  // no thread handle to wait for
    ctx->QueueOwnerCheck();
    ThreadProc();  // may have destroyed *this: touch nothing after
    return;
  }
  ctx->thread.reset();
  try {
    // With the thread options; a refused option raises std::system_error.
    ctx->thread = ctx->MakeThread([this] { ThreadProc(); });
  } catch (...) {
    // No thread: the executor stays unstarted and may be run again.
    ctx->keep_alive.reset();
    ctx->state.MoveTo(EXECUTOR_STATE_BUILT);
    throw;
  }
  // The thread waits for WaitForReady(), so this job comes before any that
  // is queued once Run() has returned.
  ctx->QueueOwnerCheck();
  ctx->WaitForReady();
}

void kq_executor::kqexecutor_context::EndAfterForcedUnwind() {
  KQ_LOG_ERROR_AS("ThreadProc",
                  "thread of %s ended inside a hook or job (pthread_exit or "
                  "cancellation): no job runs any more",
                  name.c_str());
  const ExecutorState phase = state.Phase();
  if (phase != EXECUTOR_STATE_ENDED && phase != EXECUTOR_STATE_INIT_REFUSED) {
    state.MoveTo(EXECUTOR_STATE_ENDED);
  }
  jobs.StopLoop();
  // As after a loop that returned: its children and watches end with it,
  // and no Call() waits for a job it will never run.
  EndLoopHandles();
  EndPendingCalls();
  EndThreadProc();
}

void kq_executor::kqexecutor_context::EndThreadProc() {
  KQ_LOG_NOTICE_AS("ThreadProc", "Threadname: %s, ThreadId: %d edned",
                   name.c_str(), thread_id.load());
  if (blocking && caller_name[0] != '\0') {
    pthread_setname_np(pthread_self(), caller_name);
  }
  loop_thread.store(0);
  // Held until the last step below: while this thread may call a hook, the
  // executor cannot be destroyed.
  std::shared_ptr<kq_executor> self = std::move(keep_alive);
  if (state.Has(kOrphaned)) {
    KQ_ASSERT(!self);  // an owned executor cannot be deleted on its thread
    delete this;
    return;
  }
  {
    // Notified under the lock: a destructor waiting on another thread frees
    // the context as soon as it can take the mutex.
    std::lock_guard<std::mutex> lock(proc_mutex);
    state.Clear(kInThreadProc);
    proc_cv.notify_all();
  }
  // Last step: no hook is called any more. When this is the last reference
  // the executor, and this context with it, is destroyed here, on its own
  // thread; nothing below may touch either.
  self.reset();
}

void kq_executor::ThreadProc() {
  // The context is held by plain pointer: if the executor is deleted on
  // this thread (no std::shared_ptr owned it), the destructor hands the
  // context over (kOrphaned) and the executor itself must not be touched.
  kqexecutor_context* const ctx = context_.get();
  KQ_ASSERT(ctx->state.Phase() == EXECUTOR_STATE_STARTING);
  // Recorded before any hook runs, so the own-thread tests hold in all of
  // them.
  ctx->loop_thread.store(pthread_self());
  {
    std::lock_guard<std::mutex> lock(ctx->proc_mutex);
    ctx->state.Raise(kInThreadProc);
  }
  try {
    ctx->Start();

    bool init_ok = false;
    try {
      init_ok = OnThreadInit();
    } catch (...) {
      if (IsThreadExitUnwind()) throw;
      // Counts as a refusal: no job runs, the end line follows.
      KQ_LOG_ERROR("thread exception %s", CurrentExceptionText());
    }

    if (init_ok && !ctx->state.Has(kOrphaned)) {
      ctx->state.MoveTo(EXECUTOR_STATE_RUNNING);
      bool ended = false;
      while (!ended) {
        try {
          // Raises std::system_error on a failure of its own.
          ctx->io_ctx.run();
          ended = true;
        } catch (...) {
          if (IsThreadExitUnwind()) throw;
          KQ_LOG_ERROR("thread exception %s", CurrentExceptionText());
          // A stopped loop ends here; otherwise run on with the next job.
          ended = ctx->state.Has(kOrphaned) || ctx->io_ctx.stopped();
        }
      }
      // Children and watches started on this loop end with it, before the
      // application's exit hook.
      ctx->EndLoopHandles();
      if (!ctx->state.Has(kOrphaned | kDestroying)) {
        // Called once: an exception from it is reported, not retried.
        try {
          OnThreadExit();
        } catch (...) {
          if (IsThreadExitUnwind()) throw;
          KQ_LOG_ERROR("thread exception %s", CurrentExceptionText());
        }
      }
      ctx->EndPendingCalls();
      ctx->state.MoveTo(EXECUTOR_STATE_ENDED);
    } else {
      // No job will ever run: from here on Post() and Call() refuse instead
      // of queueing work that could only be destroyed with the executor.
      ctx->state.MoveTo(init_ok ? EXECUTOR_STATE_ENDED
                                : EXECUTOR_STATE_INIT_REFUSED);
      // A handle started in OnThreadInit() ends here, and no Call() queued
      // before Run() waits any more.
      ctx->EndLoopHandles();
      ctx->EndPendingCalls();
    }
  } catch (...) {
    // pthread_exit() or a cancellation in a hook or a job: the thread ends,
    // and only the thread, once the executor is left ended. Any other
    // exception here ends the process, as from a std::thread.
    if (IsThreadExitUnwind()) ctx->EndAfterForcedUnwind();
    throw;
  }
  ctx->EndThreadProc();
}

void kq_executor::Quit() {
  kqexecutor_context* const ctx = context_.get();
  // From here on this thread's Post() and Call() refuse, and so do those of
  // every thread that learns of this call: a job they queued could only run
  // if it overtook the quit job.
  ctx->state.Raise(kQuitCalled);
  if (ctx->io_ctx.stopped()) return;
  // Raises std::bad_weak_ptr when no shared_ptr owns the executor.
  const std::weak_ptr<kq_executor> self = shared_from_this();
  if ((ctx->state.Raise(kQuitPosted) & kQuitPosted) != 0) return;
  // The job holds a weak reference: a job that never runs (the loop never
  // ran, or OnThreadInit() refused) must not keep the executor alive from
  // inside its own loop. While the job runs it holds a strong one.
  auto quit = [self]() {
    if (const std::shared_ptr<kq_executor> executor = self.lock()) {
      executor->context_->QuitJob();
    }
  };
  detail::kq_job* const job = ctx->jobs.Make<decltype(quit)>(std::move(quit));
  job->origin = detail::kq_origin::Library("the quit job");
  ctx->jobs.Queue(job);
}

void kq_executor::Join() {
  kqexecutor_context* const ctx = context_.get();
  if (ctx->blocking || IsThisThread()) return;
  // Other threads read the handle only after Run() has returned.
  if (!ctx->thread || ctx->thread->IsCurrent()) return;
  try {
    ctx->thread->join();
  } catch (const std::system_error& e) {
    // The executor's name in the text: "Join: <name> has already been
    // joined: Invalid argument" for a second Join().
    std::string what = "Join: " + ctx->name;
    if (e.code() == std::errc::invalid_argument) {
      what += " has already been joined";
    }
    throw std::system_error(e.code(), what);
  }
  ctx->state.Raise(kJoined);
}

bool kq_executor::IsStoped() const { return context_->io_ctx.stopped(); }

bool kq_executor::IsThisThread() const {
  const kqexecutor_context* const ctx = context_.get();
  return ctx->blocking || ctx->IsLoopThread();
}

bool kq_executor::IsBlockingMode() const { return context_->blocking; }

const char* kq_executor::GetName() const { return context_->name.c_str(); }

int kq_executor::GetThreadId() const { return context_->thread_id.load(); }

ExecutorState kq_executor::GetState() const { return context_->state.Phase(); }

asio::io_context& kq_executor::GetIoContext() { return context_->io_ctx; }

asio::io_context& kq_executor::GetSysContext() const {
  return context_->io_ctx;
}

void kq_executor::X_Sleep(unsigned int ms) { sleep_ms(ms); }

void kq_executor::X_USleep(unsigned int us) { sleep_us(us); }

int kq_executor::OnSignal(int) { return 0; }

void kq_executor::OnThreadExit() {}

bool kq_executor::OnException(const std::exception&) { return true; }

int kq_executor::OnDeadLocked(int) { return DEADLOCK_ACTION_EXIT; }

// --- what the other parts may ask (executor_internal.h) -----------------

void kq_executor_access::SetWatcher(kq_executor_watcher* watcher) {
  g_watcher.store(watcher);
}

bool kq_executor_access::IsLoopThread(const kq_executor& executor) {
  return executor.context_->IsLoopThread();
}

bool kq_executor_access::AcceptsJobs(const kq_executor& executor) {
  return executor.context_->AcceptsJobs();
}

bool kq_executor_access::LoopEnded(const kq_executor& executor) {
  return kq_executor::kqexecutor_context::LoopEnded(
      executor.context_->state.Phase());
}

bool kq_executor_access::ThreadDone(const kq_executor& executor) {
  const ExecutorState phase = executor.context_->state.Phase();
  return phase == EXECUTOR_STATE_ENDED || phase == EXECUTOR_STATE_INIT_REFUSED;
}

const kq_running& kq_executor_access::Running(const kq_executor& executor) {
  return executor.context_->running;
}

kq_running& kq_executor_access::Running(kq_executor& executor) {
  return executor.context_->running;
}

void kq_executor_access::SlowJobs(const kq_executor& executor, uint64_t* count,
                                  uint64_t* longest_ns) {
  *count = executor.context_->slow_jobs.load(std::memory_order_relaxed);
  *longest_ns =
      executor.context_->longest_job_ns.load(std::memory_order_relaxed);
}

int kq_executor::SetSlowJobThreshold(std::chrono::milliseconds threshold) {
  if (threshold.count() < 0) {
    KQ_LOG_ERROR("Invalid param");
    return -1;
  }
  context_->running.SetSlowThreshold(threshold);
  return 0;
}

bool kq_executor_access::IsFullyBuilt(const kq_executor& executor) {
  // Both stores come after std::make_shared has filled in the weak
  // self-reference, and both are sequentially consistent atomics, so seeing
  // one of them makes that reference safe to read.
  return executor.context_->thread_id.load() != 0 ||
         executor.context_->state.Has(kQuitCalled);
}

int kq_executor_access::OnDeadLocked(kq_executor& executor, int count) {
  return executor.OnDeadLocked(count);
}

kq_job_queue& kq_executor_access::Jobs(kq_executor& executor) {
  return executor.context_->jobs;
}

std::size_t kq_executor_access::HandleCount(const kq_executor& executor) {
  KQ_ASSERT(executor.context_->IsLoopThread());
  return executor.context_->handles.size();
}

void kq_executor_access::Attach(kq_executor& executor,
                                std::shared_ptr<kq_loop_handle> handle) {
  KQ_ASSERT(executor.context_->IsLoopThread());
  executor.context_->handles.push_back(std::move(handle));
}

void kq_executor_access::Detach(kq_executor& executor,
                                const kq_loop_handle* handle) {
  std::vector<std::shared_ptr<kq_loop_handle>>& handles =
      executor.context_->handles;
  const auto found =
      std::find_if(handles.begin(), handles.end(),
                   [handle](const std::shared_ptr<kq_loop_handle>& listed) {
                     return listed.get() == handle;
                   });
  if (found == handles.end()) return;
  // Moved out first: the list's reference may be the last one, and the
  // handle's destruction must not run inside the list's erase.
  std::shared_ptr<kq_loop_handle> leaving = std::move(*found);
  *found = std::move(handles.back());
  handles.pop_back();
}

}  // namespace osal
}  // namespace kq
