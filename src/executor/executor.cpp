// SPDX-License-Identifier: MIT
// Executor life cycle: construction, Run and the start handshake, the thread
// body, Quit and the quit job, Join, the queries and destruction.
#include "kq_osal/executor.h"

#include <cxxabi.h>
#include <pthread.h>

#include <exception>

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

}  // namespace

kq_executor::kqexecutor_context::kqexecutor_context(kq_executor* owner_executor,
                                                    const char* executor_name,
                                                    bool blocking_mode)
    : name(executor_name),  // a null name raises std::logic_error here
      owner(owner_executor),
      blocking(blocking_mode),
      work_guard(asio::make_work_guard(io_ctx)) {}

kq_executor::kqexecutor_context::~kqexecutor_context() = default;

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
  state.store(EXECUTOR_STATE_STOPPED);  // Post()/Call() refuse from here on
  signals.reset();
  active_timers.clear();
  work_guard.reset();
  // The loop returns once this job has finished; the completions that the
  // two resets above queued are never delivered.
  io_ctx.stop();
}

kq_executor::kq_executor(const char* name, bool blocking)
    : kq_base(nullptr), context_(new kqexecutor_context(this, name, blocking)) {
  watchdog::OnExecutorConstructed(this);
}

kq_executor::~kq_executor() {
  watchdog::OnExecutorDestroying(this);

  kqexecutor_context* const ctx = context_.get();
  if (!ctx->quit_called.load()) {
    KQ_LOG_NOTICE("YOU MUST CALL QUIT");
  }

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
    if (ctx->thread && ctx->thread->joinable()) {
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
    ThreadProc();            // may have destroyed *this: touch nothing after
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
  ctx->WaitForReady();
}

void kq_executor::ThreadProc() {
  // The context is held by plain pointer: if the executor is deleted on
  // this thread (no std::shared_ptr owned it), the destructor hands the
  // context over (orphaned) and the executor itself must not be touched.
  kqexecutor_context* const ctx = context_.get();
  KQ_ASSERT(ctx->state.load() == EXECUTOR_STATE_STARTING);
  // Held until the last step below: while this thread may call a hook, the
  // executor cannot be destroyed.
  std::shared_ptr<kq_executor> self = std::move(ctx->keep_alive);
  {
    std::lock_guard<std::mutex> lock(ctx->proc_mutex);
    ctx->proc_active = true;
  }
  ctx->Start();

  bool init_ok = false;
  try {
    init_ok = OnThreadInit();
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind
  } catch (...) {
    // Counts as a refusal: no job runs, the end line follows.
    KQ_LOG_ERROR("thread exception %s", CurrentExceptionText());
  }

  if (init_ok && !ctx->orphaned.load()) {
    ctx->state.store(EXECUTOR_STATE_RUNNING);
    bool ended = false;
    while (!ended) {
      try {
        ctx->io_ctx.run();  // raises std::system_error on a failure of its own
        ended = true;
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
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
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
        KQ_LOG_ERROR("thread exception %s", CurrentExceptionText());
      }
    }
    ctx->state.store(EXECUTOR_STATE_ENDED);
  } else {
    // No job will ever run: from here on Post() and Call() refuse instead of
    // queueing work that could only be destroyed with the executor.
    ctx->state.store(init_ok ? EXECUTOR_STATE_ENDED
                             : EXECUTOR_STATE_INIT_REFUSED);
  }

  KQ_LOG_NOTICE("Threadname: %s, ThreadId: %d edned", ctx->name.c_str(),
                ctx->thread_id.load());
  if (ctx->orphaned.load()) {
    KQ_ASSERT(!self);  // an owned executor cannot be deleted on its thread
    delete ctx;
    return;
  }
  {
    // Notified under the lock: a destructor waiting on another thread frees
    // the context as soon as it can take the mutex.
    std::lock_guard<std::mutex> lock(ctx->proc_mutex);
    ctx->proc_active = false;
    ctx->proc_cv.notify_all();
  }
  // Last step: no hook is called any more. When this is the last reference
  // the executor is destroyed here, on its own thread; nothing below may
  // touch it.
  self.reset();
}

void kq_executor::Quit() {
  kqexecutor_context* const ctx = context_.get();
  ctx->quit_called.store(true);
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
  if (ctx->blocking.load() || !ctx->thread) return;
  if (ctx->thread->IsCurrent()) return;
  ctx->thread->join();  // a second Join raises std::system_error
}

bool kq_executor::IsStoped() const { return context_->io_ctx.stopped(); }

bool kq_executor::IsThisThread() const {
  const kqexecutor_context* const ctx = context_.get();
  if (ctx->blocking.load()) return true;
  return ctx->thread && ctx->thread->IsCurrent();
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
