// SPDX-License-Identifier: MIT
// Executor life cycle: construction, Run and the start handshake, the thread
// body, Quit and the quit job, Join, the queries and destruction.
#include "kq_osal/executor.h"

#include <pthread.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include "executor/executor_context.h"
#include "foundation/assert.h"
#include "foundation/log_macros.h"
#include "io/loop_end.h"
#include "watchdog/watchdog_registry.h"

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

// A null name raises std::logic_error, with libstdc++'s text for a string
// built from a null pointer: libstdc++ raises it there, while in libc++ that
// construction is undefined (it reads through the null pointer).
const char* NonNullName(const char* name) {
  if (name == nullptr) {
    throw std::logic_error("basic_string: construction from null is not valid");
  }
  return name;
}

}  // namespace

kq_executor::kqexecutor_context::kqexecutor_context(kq_executor* owner_executor,
                                                    const char* executor_name,
                                                    bool blocking_mode)
    : name(NonNullName(executor_name)),
      owner(owner_executor),
      blocking(blocking_mode),
      work_guard(asio::make_work_guard(io_ctx)) {}

kq_executor::kqexecutor_context::~kqexecutor_context() = default;

kq_executor::kqexecutor_context::unrun_report::~unrun_report() {
  // Queueing failures count too; they also raised to their caller.
  const std::size_t destroyed = ctx_.application_jobs.DestroyedUnrun();
  if (destroyed != 0) {
    x_log_entry(KQ_LOG_LEVEL_ERROR, "~kq_executor", __LINE__,
                "%s destroyed %zu queued jobs unrun", ctx_.name.c_str(),
                destroyed);
  }
}

void kq_executor::kqexecutor_context::Start() {
  {
    std::unique_lock<std::mutex> lock(ready_mutex);
    ready_cv.wait(lock, [this] { return ready.load(); });
  }
  // Linux refuses names of 16 or more bytes; the thread then keeps the name
  // it inherited, while the log lines still show the full name.
  KQ_ASSERT(blocking.load() || (thread && thread->IsCurrent()));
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
  ready.store(true);
  ready_cv.notify_all();
}

void kq_executor::kqexecutor_context::QuitJob() {
  KQ_ASSERT(owner->IsThisThread());
  jobs_refused.store(true);  // set by Quit() already; stated for the loop
  state.store(EXECUTOR_STATE_STOPPED);
  owner_check.reset();
  signals.reset();
  active_timers.clear();
  work_guard.reset();
  // The loop returns once this job has finished; the completions that the
  // two resets above queued are never delivered.
  io_ctx.stop();
}

void kq_executor::kqexecutor_context::WarnMissingQuit(const char* func,
                                                      int line) {
  if (quit_called.load() || quit_warning_logged.exchange(true)) return;
  x_log_entry(KQ_LOG_LEVEL_NOTICE, func, line, "YOU MUST CALL QUIT");
}

void kq_executor::kqexecutor_context::ArmOwnerCheck() {
  if (quit_called.load() || !keep_alive) return;
  if (!owner_check) owner_check.reset(new kq_steady_timer(io_ctx));
  owner_check->expires_after(kOwnerCheckPeriod);
  kqexecutor_context* const ctx = this;
  owner_check->async_wait(WithCachedBlocks([ctx](const std::error_code& error) {
    if (!error) ctx->CheckOwner();
  }));
}

void kq_executor::kqexecutor_context::CheckOwner() {
  // Only this thread holds keep_alive. A count of 1 means every owner has
  // gone; a weak reference (the watchdog's, the quit job's) may lock it for
  // a moment, but that is no owner coming back.
  if (keep_alive.use_count() == 1) {
    // Under the destructor's name, as the line that it stands for: it is
    // the same warning, said when the owner let go rather than when the
    // executor is finally destroyed. The executor runs on.
    WarnMissingQuit("~kq_executor", __LINE__);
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

void kq_executor::kqexecutor_context::QueueOwnerCheck() {
  try {
    jobs.Post([this] { ArmOwnerCheckOrSayWhy(); });
  } catch (const std::exception& e) {
    KQ_LOG_ERROR("%s: no check for a dropped owner: %s", name.c_str(),
                 e.what());
  }
}

kq_executor::kq_executor(const char* name, bool blocking)
    : kq_base(nullptr), context_(new kqexecutor_context(this, name, blocking)) {
  watchdog::OnExecutorConstructed(this);
}

kq_executor::~kq_executor() {
  watchdog::OnExecutorDestroying(this);

  kqexecutor_context* const ctx = context_.get();
  ctx->WarnMissingQuit(__func__, __LINE__);

  bool proc_active = false;
  {
    std::lock_guard<std::mutex> lock(ctx->proc_mutex);
    proc_active = ctx->proc_active;
  }
  if (proc_active && ctx->thread_id.load() == get_current_thread_id()) {
    // Deleted on its own thread, inside a job or a hook, while no reference
    // of the thread protects it (no std::shared_ptr owned it at Run()): the
    // loop is still on the stack below us. Stop it and hand the context to
    // ThreadProc(), which frees it once the loop has returned.
    ctx->orphaned.store(true);
    ctx->jobs_refused.store(true);
    ctx->io_ctx.stop();
    if (ctx->thread && ctx->thread->joinable()) ctx->thread->detach();
    context_.release();
    return;
  }

  const bool joinable = ctx->thread && ctx->thread->joinable();
  if (proc_active) {
    // The thread still runs its body on another thread. An executor owned
    // by a std::shared_ptr at Run() cannot get here (its thread holds a
    // reference until its body is done), so this one had no owner: stop it
    // and wait, since the context must outlive the loop.
    KQ_LOG_ERROR(
        "executor %s destroyed before its thread was joined: stopping its loop "
        "and waiting for the thread",
        ctx->name.c_str());
    ctx->destroying.store(true);
    ctx->jobs_refused.store(true);
    ctx->io_ctx.stop();
    if (joinable) {
      ctx->thread->join();
    } else {
      // Blocking mode, with Run() still going on another thread.
      std::unique_lock<std::mutex> lock(ctx->proc_mutex);
      ctx->proc_cv.wait(lock, [ctx] { return !ctx->proc_active; });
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
  int built = EXECUTOR_STATE_BUILT;
  if (!ctx->state.compare_exchange_strong(built, EXECUTOR_STATE_STARTING)) {
    // A loop stopped by its quit job cannot run again, and OnThreadInit()
    // and OnThreadExit() must not run twice: an executor runs once.
    // Decided on atomics: another Run() may be storing the thread handle.
    if (!ctx->blocking.load() && !ctx->joined.load()) {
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
  if (ctx->blocking.load()) {
    ctx->ready.store(true);  // no thread handle to wait for
    ctx->QueueOwnerCheck();
    ThreadProc();  // may have destroyed *this: touch nothing after
    return;
  }
  ctx->thread.reset();
  ctx->ready.store(false);
  try {
    // With the thread options; a refused option raises std::system_error.
    ctx->thread = ctx->MakeThread([this] { ThreadProc(); });
  } catch (...) {
    // No thread: the executor stays unstarted and may be run again.
    ctx->keep_alive.reset();
    ctx->state.store(EXECUTOR_STATE_BUILT);
    throw;
  }
  // The thread waits for WaitForReady(), so this job comes before any that
  // is queued once Run() has returned.
  ctx->QueueOwnerCheck();
  ctx->WaitForReady();
}

void kq_executor::kqexecutor_context::EndAfterForcedUnwind() {
  x_log_entry(KQ_LOG_LEVEL_ERROR, "ThreadProc", __LINE__,
              "thread of %s ended inside a hook or job (pthread_exit or "
              "cancellation): no job runs any more",
              name.c_str());
  jobs_refused.store(true);
  io_ctx.stop();
  // As after a loop that returned: its children and watches end with it.
  EndLoopResources(io_ctx);
  state.store(EXECUTOR_STATE_ENDED);
  EndThreadProc();
}

void kq_executor::kqexecutor_context::EndThreadProc() {
  x_log_entry(KQ_LOG_LEVEL_NOTICE, "ThreadProc", __LINE__,
              "Threadname: %s, ThreadId: %d edned", name.c_str(),
              thread_id.load());
  running_thread.store(0);
  // Held until the last step below: while this thread may call a hook, the
  // executor cannot be destroyed.
  std::shared_ptr<kq_executor> self = std::move(keep_alive);
  if (orphaned.load()) {
    KQ_ASSERT(!self);  // an owned executor cannot be deleted on its thread
    delete this;
    return;
  }
  {
    // Notified under the lock: a destructor waiting on another thread frees
    // the context as soon as it can take the mutex.
    std::lock_guard<std::mutex> lock(proc_mutex);
    proc_active = false;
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
  // context over (orphaned) and the executor itself must not be touched.
  kqexecutor_context* const ctx = context_.get();
  KQ_ASSERT(ctx->state.load() == EXECUTOR_STATE_STARTING);
  // Recorded before any hook runs, so IsThisThread() holds in all of them.
  if (!ctx->blocking.load()) ctx->running_thread.store(pthread_self());
  {
    std::lock_guard<std::mutex> lock(ctx->proc_mutex);
    ctx->proc_active = true;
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

    if (init_ok && !ctx->orphaned.load()) {
      ctx->state.store(EXECUTOR_STATE_RUNNING);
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
          ended = ctx->orphaned.load() || ctx->io_ctx.stopped();
        }
      }
      // Children and watches started on this loop end with it, before the
      // application's exit hook.
      EndLoopResources(ctx->io_ctx);
      if (!ctx->orphaned.load() && !ctx->destroying.load()) {
        // Called once: an exception from it is reported, not retried.
        try {
          OnThreadExit();
        } catch (...) {
          if (IsThreadExitUnwind()) throw;
          KQ_LOG_ERROR("thread exception %s", CurrentExceptionText());
        }
      }
      ctx->state.store(EXECUTOR_STATE_ENDED);
    } else {
      // No job will ever run: from here on Post() and Call() refuse instead
      // of queueing work that could only be destroyed with the executor.
      ctx->jobs_refused.store(true);
      ctx->state.store(init_ok ? EXECUTOR_STATE_ENDED
                               : EXECUTOR_STATE_INIT_REFUSED);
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
  ctx->quit_called.store(true);
  // From here on this thread's Post() and Call() refuse, and so do those of
  // every thread that learns of this call: a job they queued could only run
  // if it overtook the quit job.
  ctx->jobs_refused.store(true);
  if (ctx->io_ctx.stopped()) return;
  // Raises std::bad_weak_ptr when no shared_ptr owns the executor.
  const std::weak_ptr<kq_executor> self = shared_from_this();
  if (ctx->quit_posted.exchange(true)) return;
  // The job holds a weak reference: a job that never runs (the loop never
  // ran, or OnThreadInit() refused) must not keep the executor alive from
  // inside its own loop. While the job runs it holds a strong one.
  ctx->jobs.Post([self]() {
    if (const std::shared_ptr<kq_executor> executor = self.lock()) {
      executor->context_->QuitJob();
    }
  });
}

void kq_executor::Join() {
  kqexecutor_context* const ctx = context_.get();
  if (ctx->blocking.load() || IsThisThread()) return;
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
  ctx->joined.store(true);
}

bool kq_executor::IsStoped() const { return context_->io_ctx.stopped(); }

bool kq_executor::IsThisThread() const {
  const kqexecutor_context* const ctx = context_.get();
  if (ctx->blocking.load()) return true;
  // glibc's pthread_t is the address of the thread's descriptor, never 0.
  return pthread_equal(ctx->running_thread.load(), pthread_self()) != 0;
}

bool kq_executor::IsBlockingMode() const { return context_->blocking.load(); }

const char* kq_executor::GetName() const { return context_->name.c_str(); }

int kq_executor::GetThreadId() const { return context_->thread_id.load(); }

ExecutorState kq_executor::GetState() const {
  return static_cast<ExecutorState>(context_->state.load());
}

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

}  // namespace osal
}  // namespace kq
