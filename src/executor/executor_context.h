// SPDX-License-Identifier: MIT
// kqexecutor_context: the private state of a kq_executor.
//
// Who touches what:
// - name, io_ctx, owner, blocking: set at construction, then read-only
//   (posting to io_ctx and stopping it are thread-safe in Asio).
// - thread: written by Run() and by the destructor, read by Join(), Start()
//   and the destructor. The start handshake (ready) keeps the executor's
//   thread from reading it before Run() has stored it. IsThisThread() reads
//   running_thread instead, so that any thread may ask at any time.
// - thread_options, thread_made: under options_mutex (the owner's setters
//   and Run()).
// - signals, active_timers, idle_timers: only on the executor's thread (jobs
//   of the loop), or before Run(); never locked.
// - jobs, application_jobs: any thread (see foundation/job_queue.h).
// - the atomics: any thread, sequentially consistent (jobs_refused is
//   loaded relaxed by Post(), see there).
// - keep_alive, owner_check: Run() before the thread exists, then the
//   executor's thread only.
#ifndef KQ_OSAL_SRC_EXECUTOR_EXECUTOR_CONTEXT_H
#define KQ_OSAL_SRC_EXECUTOR_EXECUTOR_CONTEXT_H

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include "executor/executor_thread.h"
#include "executor/kq_timer.h"
#include "executor/timer_fifo.h"
#include "foundation/asio_objects.h"
#include "foundation/block_cache.h"
#include "foundation/job_queue.h"
#include "kq_osal/executor.h"

namespace kq {
namespace osal {

// Internal: not exported from the shared library, although nested in an
// exported class.
class __attribute__((visibility("hidden"))) kq_executor::kqexecutor_context {
 public:
  kqexecutor_context(kq_executor* owner_executor, const char* executor_name,
                     bool blocking_mode);
  virtual ~kqexecutor_context();

  kqexecutor_context(const kqexecutor_context&) = delete;
  kqexecutor_context& operator=(const kqexecutor_context&) = delete;

  // Start handshake, on the executor's thread: waits until Run() has stored
  // the thread handle, names the thread, records its kernel id, logs the
  // start line.
  void Start();
  // Called by Run() once the handle is stored: releases Start().
  void WaitForReady();

  // Body of the quit job, on the executor's thread.
  void QuitJob();

  // The last steps of ThreadProc(), on the executor's thread: the end line,
  // then the thread lets go of the executor (which this may destroy, with
  // this context).
  void EndThreadProc();
  // Instead, when pthread_exit() or a cancellation acted on in a hook or a
  // job unwinds the thread (IsThreadExitUnwind(): every catch of the thread
  // body lets it pass): the thread ends, and only the thread. The executor is
  // left ended: one level 300 line, the loop stopped (IsStoped() true,
  // Quit() does nothing), Post() and Call() refused, the loop's children
  // and watches ended, state EXECUTOR_STATE_ENDED, OnThreadExit() not
  // called; then the end line.
  void EndAfterForcedUnwind();

  // Timers, on the executor's thread (executor_timers.cpp). A record is
  // active (an entry of active_timers, keyed by its own address, the id) or
  // idle (in idle_timers, as the node handle that held it, so that starting
  // it again allocates nothing).
  using timer_map =
      std::unordered_map<const void*, std::unique_ptr<t_kq_timer>>;

  const void* StartTimer(void* param, uint16_t interval, bool repeat);
  // Every form of start ends here (executor_timers.cpp); @p callback, when
  // not null, is moved into the record and runs instead of OnTimer().
  // Returns the record, whose use now names this start.
  t_kq_timer& StartTimer(void* param, uint32_t interval, TimerMode mode,
                         std::function<void()>* callback);
  // Stops and queries take a bare id (kAnyUse: whichever use holds the
  // record) or the use a handle names, which an ended timer no longer has.
  static constexpr uint32_t kAnyUse = 0;
  void StopTimer(const void* id, uint32_t use = kAnyUse);
  bool IsTimerRepeat(const void* id, uint32_t use = kAnyUse);
  // Posts the stop job of StopTimer(), from any thread.
  void PostStop(const void* id, uint32_t use);
  // The active timer @p id when it is at use @p use (or any, for kAnyUse).
  timer_map::iterator FindActive(const void* id, uint32_t use);
  // Completion of the wait started for use @p use of @p record.
  void TimerHandler(const std::error_code& result, t_kq_timer& record,
                    uint32_t use);
  // Re-arms or retires a timer after its notification, returned or thrown,
  // unless that notification stopped it; @p dispatched is when it began.
  void AfterExpiry(t_kq_timer& record, uint32_t use,
                   kq_steady_timer::time_point dispatched);
  // Starts the wait of the record's current use.
  void WaitForExpiry(t_kq_timer& record);
  // Ends an active timer: its record moves to the idle queue.
  void Retire(timer_map::iterator it);

  // Creates the executor's thread with the stored thread options
  // (executor_thread_options.cpp); raises std::system_error, with a level
  // 300 line when options were set, if the system refuses.
  std::unique_ptr<kq_thread> MakeThread(std::function<void()> body);

  // Signals (executor_signals.cpp): hooks @p signo, or the default list when
  // it is below 1. Raises std::system_error ("add: ...") on a refused number.
  int HookSignal(int signo);
  // Starts the set's one pending wait: at the first HookSignal() and again
  // after each report, so every delivered signal is reported.
  void ArmSignalWait();

  // The queues every job of the executor goes through: the application's
  // (Post(), Call(), Invoke(), kq_invokable) and the library's own (the quit
  // job, timer stops, the watchdog's pings). Both post to io_ctx, so their jobs
  // share its one queue and order; they are apart only so that the
  // application's jobs destroyed unrun can be reported. Declared before the
  // io_context so that they go after it has destroyed any job still queued.
  kq_job_queue jobs{io_ctx};
  kq_job_queue application_jobs{io_ctx};
  std::string name;
  // Declared right before io_ctx, so destroyed right after it: logs "<name>
  // destroyed <n> queued jobs unrun" (level 300) when the io_context
  // destroyed application jobs that never ran.
  class unrun_report {
   public:
    explicit unrun_report(const kqexecutor_context& ctx) : ctx_(ctx) {}
    unrun_report(const unrun_report&) = delete;
    unrun_report& operator=(const unrun_report&) = delete;
    ~unrun_report();

   private:
    const kqexecutor_context& ctx_;
  } unrun{*this};
  asio::io_context io_ctx;
  std::unique_ptr<kq_thread> thread;
  std::unique_ptr<kq_signal_set> signals;
  kq_executor* owner;
  // Hashed rather than ordered: a lookup costs the same with 10 or with
  // 1,000 active timers. Buckets only grow, so a warm pool never rehashes.
  timer_map active_timers;
  // Oldest idle record at the front; holds every record built so far that
  // is not active, and frees none of them while the executor lives.
  kq_timer_fifo<timer_map::node_type> idle_timers;
  std::atomic<bool> blocking;
  std::atomic<bool> quit_called{false};
  std::atomic<bool> ready{false};
  asio::executor_work_guard<asio::io_context::executor_type> work_guard;
  std::atomic<int> thread_id{0};

  // Start handshake: Start() sleeps on ready_cv until Run() sets ready, so
  // the first job runs as soon as the thread is up instead of after a poll.
  std::mutex ready_mutex;
  std::condition_variable ready_cv;

  // Thread options (executor_thread_options.cpp).
  std::mutex options_mutex;
  kq_thread_options thread_options;  // under options_mutex
  bool thread_made = false;          // under options_mutex: Run() made one

  // Only one quit job is ever posted: a second one could never run.
  std::atomic<bool> quit_posted{false};
  // ThreadProc() is between its first step and its end line. Guarded by
  // proc_mutex so that a destructor on another thread can wait for the end.
  std::mutex proc_mutex;
  std::condition_variable proc_cv;
  bool proc_active = false;  // written under proc_mutex
  // The destructor has begun while the loop may still run on another
  // thread: ThreadProc() must not call OnThreadExit() any more.
  std::atomic<bool> destroying{false};
  // The last reference went on the executor's own thread: the destructor
  // handed this context over to ThreadProc(), which frees it at its end.
  std::atomic<bool> orphaned{false};

  // The executor's thread's own strong reference: stored by Run() (empty
  // when no std::shared_ptr owns the executor), then read and finally
  // dropped by the executor's thread alone: ThreadProc() drops it as its
  // last step, so the destructor cannot run while the thread may still call
  // a hook, and CheckOwner() watches its count.
  std::shared_ptr<kq_executor> keep_alive;
  // ExecutorState: BUILT until Run() claims it (once: a second Run() finds
  // it taken), then written on the executor's thread. Any thread reads it.
  std::atomic<int> state{EXECUTOR_STATE_BUILT};

  // Set once no job posted from now on could run: Quit() was called, the
  // quit job ran, OnThreadInit() refused, or the thread ended. Post() and
  // Call() refuse from then on. One word that Post() loads relaxed: a
  // thread that called Quit() (or learned of it through any
  // synchronisation) reads it set by coherence, and no data hangs on it, so
  // the posting path pays neither a fence nor the scheduler's lock that
  // io_context::stopped() takes.
  std::atomic<bool> jobs_refused{false};
  bool AcceptsJobs() const {
    return !jobs_refused.load(std::memory_order_relaxed);
  }

  // The executor's thread while it runs ThreadProc(), recorded by that
  // thread itself and cleared by it before its last step (thread mode
  // only; 0 when none). IsThisThread() compares it with pthread_self(), so
  // it reads neither the thread handle that Run() writes nor its joinable
  // flag that Join() writes, and a later thread that reuses the handle
  // never matches.
  std::atomic<pthread_t> running_thread{0};
  // Join() has joined the thread (read by a refused Run() on any thread).
  std::atomic<bool> joined{false};

  // "YOU MUST CALL QUIT" is logged once: by the thread when it finds the
  // owner's references gone, or by the destructor.
  std::atomic<bool> quit_warning_logged{false};
  // Logs "YOU MUST CALL QUIT" (level 400) unless Quit() was called or it
  // was logged already; @p func and @p line name the caller in the line.
  void WarnMissingQuit(const char* func, int line);
  // On the executor's thread, while Quit() has not been called and the
  // thread holds its own reference: looks every kOwnerCheckPeriod whether
  // that reference is the last one (the owner dropped the executor without
  // Quit()) and logs the warning then. The wait's memory is a cached block,
  // so a check allocates nothing once warm.
  static constexpr std::chrono::milliseconds kOwnerCheckPeriod{1000};
  // Queued by Run() before the thread is released, so the first check is
  // armed by a job: after OnThreadInit() and the jobs queued before Run(),
  // before any job queued once Run() has returned. Its timer is the loop's
  // first I/O object, whose set-up (the reactor's descriptors) the first
  // jobs then do not wait for.
  void QueueOwnerCheck();
  void ArmOwnerCheckOrSayWhy();
  void ArmOwnerCheck();
  void CheckOwner();
  std::unique_ptr<kq_steady_timer> owner_check;
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_EXECUTOR_EXECUTOR_CONTEXT_H
