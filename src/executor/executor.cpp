// SPDX-License-Identifier: MIT
// Executor life cycle: construction, Run and the start handshake, the thread
// body, Quit and the quit job, Join, the queries and destruction.
#include "kq_osal/executor.h"

#include <pthread.h>

#include <asio/post.hpp>

#include "executor/executor_context.h"
#include "foundation/log_macros.h"
#include "watchdog/watchdog_registry.h"

namespace kq {
namespace osal {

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
  accepting_posts.store(false);  // Post()/Call() refuse from here on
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
    // The last reference went on the executor's own thread, inside a job or
    // a hook: the loop is still on the stack below us. Stop it and hand the
    // context to ThreadProc(), which frees it once the loop has returned.
    ctx->orphaned.store(true);
    ctx->io_ctx.stop();
    if (ctx->thread && ctx->thread->joinable()) ctx->thread->detach();
    context_.release();
    return;
  }

  const bool joinable = ctx->thread && ctx->thread->joinable();
  if (proc_active || joinable) {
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
  }
}

void kq_executor::Run() {
  kqexecutor_context* const ctx = context_.get();
  if (ctx->blocking.load()) {
    ctx->ready.store(true);  // no thread handle to wait for
    ThreadProc();            // may have destroyed *this: touch nothing after
    return;
  }
  if (ctx->thread && ctx->thread->joinable()) {
    KQ_LOG_ERROR("Run refused: the thread of %s has not been joined",
                 ctx->name.c_str());
    return;
  }
  ctx->thread.reset();
  ctx->ready.store(false);
  // With the thread options; a refused option raises std::system_error.
  ctx->thread = ctx->MakeThread([this] { ThreadProc(); });
  ctx->WaitForReady();
}

void kq_executor::ThreadProc() {
  // The context is held by plain pointer: if the last reference goes on
  // this thread, the destructor hands it over (orphaned) and the executor
  // itself must not be touched any more.
  kqexecutor_context* const ctx = context_.get();
  {
    std::lock_guard<std::mutex> lock(ctx->proc_mutex);
    ctx->proc_active = true;
  }
  ctx->Start();

  if (OnThreadInit() && !ctx->orphaned.load()) {
    bool ended = false;
    while (!ended) {
      try {
        std::error_code error;
        ctx->io_ctx.run(error);
        if (error) throw std::system_error(error);
        ended = true;
      } catch (const std::exception& e) {
        KQ_LOG_ERROR("thread exception %s", e.what());
        // A stopped loop ends here; otherwise run on with the next job.
        ended = ctx->orphaned.load() || ctx->io_ctx.stopped();
      }
    }
    if (!ctx->orphaned.load() && !ctx->destroying.load()) {
      // Called once: an exception from it is reported, not retried.
      try {
        OnThreadExit();
      } catch (const std::exception& e) {
        KQ_LOG_ERROR("thread exception %s", e.what());
      }
    }
  }

  KQ_LOG_NOTICE("Threadname: %s, ThreadId: %d edned", ctx->name.c_str(),
                ctx->thread_id.load());
  if (ctx->orphaned.load()) {
    delete ctx;
    return;
  }
  // Notified under the lock: a destructor waiting on another thread frees
  // the context as soon as it can take the mutex.
  std::lock_guard<std::mutex> lock(ctx->proc_mutex);
  ctx->proc_active = false;
  ctx->proc_cv.notify_all();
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
  asio::post(ctx->io_ctx, [self]() {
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
