// SPDX-License-Identifier: MIT
// kqexecutor_context: the private state of a kq_executor.
//
// Who touches what:
// - name, io_ctx, owner, blocking: set at construction, then read-only
//   (posting to io_ctx and stopping it are thread-safe in Asio).
// - state: the executor's one state word (phase and flags, see
//   executor_state below); any thread, sequentially consistent, except
//   Post()'s relaxed load (see AcceptsJobs()).
// - thread: written by Run() and by the destructor, read by Join(), Start()
//   and the destructor. The start handshake (kReady) keeps the executor's
//   thread from reading it before Run() has stored it. IsThisThread() and
//   the loop-thread test read loop_thread instead, so that any thread may
//   ask at any time.
// - thread_options: under options_mutex (the owner's setters and Run()).
// - signals, active_timers, idle_timers, owner_check, handles: only on the
//   executor's thread (jobs of the loop and its hooks), or before Run();
//   never locked.
// - jobs: any thread (see foundation/job_queue.h); its lane is set by the
//   owner before Run() (SetJobLane()).
// - keep_alive: Run() before the thread exists, then the executor's thread
//   only.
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
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "executor/kq_timer.h"
#include "executor/loop_handle.h"
#include "executor/timer_fifo.h"
#include "foundation/asio_objects.h"
#include "foundation/deadline.h"
#include "foundation/job_queue.h"
#include "foundation/running.h"
#include "foundation/state_word.h"
#include "foundation/thread.h"
#include "kq_osal/executor.h"

namespace kq {
namespace osal {

// The executor's phases are the ExecutorState values; the table says which
// moves its life allows.
struct executor_state_traits {
  using phase = ExecutorState;
  static constexpr unsigned kPhaseBits = 3;
  static constexpr bool Legal(phase from, phase to) {
    switch (from) {
      case EXECUTOR_STATE_BUILT:
        return to == EXECUTOR_STATE_STARTING;
      case EXECUTOR_STATE_STARTING:
        // Back to BUILT when the thread could not be made.
        return to == EXECUTOR_STATE_BUILT || to == EXECUTOR_STATE_RUNNING ||
               to == EXECUTOR_STATE_INIT_REFUSED || to == EXECUTOR_STATE_ENDED;
      case EXECUTOR_STATE_RUNNING:
        return to == EXECUTOR_STATE_STOPPED || to == EXECUTOR_STATE_ENDED;
      case EXECUTOR_STATE_STOPPED:
        return to == EXECUTOR_STATE_ENDED;
      case EXECUTOR_STATE_ENDED:
      case EXECUTOR_STATE_INIT_REFUSED:
        return false;
    }
    return false;
  }
};

using executor_state = kq_state_word<executor_state_traits>;

// Flags of the executor's state word; once raised, a flag stays.
enum : executor_state::word {
  kQuitCalled = 1u << 3,  // Quit() was called
  kQuitPosted = 1u << 4,  // the quit job is queued (one is ever queued)
  kReady = 1u << 5,       // start handshake: Run() stored the thread handle
  // The destructor has begun while the loop may still run on another
  // thread: ThreadProc() must not call OnThreadExit() any more.
  kDestroying = 1u << 6,
  // The last reference went on the executor's own thread: the destructor
  // handed this context over to ThreadProc(), which frees it at its end.
  kOrphaned = 1u << 7,
  kJoined = 1u << 8,      // Join() joined the thread
  kQuitWarned = 1u << 9,  // "YOU MUST CALL QUIT" has been logged
  // ThreadProc() is between its first step and its end line (raised and
  // cleared under proc_mutex; the destructor waits on proc_cv for it).
  kInThreadProc = 1u << 10,
};

// Internal: not exported from the shared library, although nested in an
// exported class.
class __attribute__((visibility("hidden"))) kq_executor::kqexecutor_context
    : public kq_slow_job_sink {
 public:
  kqexecutor_context(kq_executor* owner_executor, const char* executor_name,
                     bool blocking_mode);
  virtual ~kqexecutor_context();

  kqexecutor_context(const kqexecutor_context&) = delete;
  kqexecutor_context& operator=(const kqexecutor_context&) = delete;

  // --- the state word ---
  // Post()'s test, one relaxed load: a thread that called Quit() (or
  // learned of it through any synchronisation) reads kQuitCalled by
  // coherence, and no data hangs on the word, so the posting path pays
  // neither a fence nor the scheduler's lock that io_context::stopped()
  // takes.
  static bool AcceptsJobs(executor_state::word w) {
    return (w & (kQuitCalled | kDestroying | kOrphaned)) == 0 &&
           executor_state::PhaseOf(w) < EXECUTOR_STATE_STOPPED;
  }
  bool AcceptsJobs() const {
    return AcceptsJobs(state.Load(std::memory_order_relaxed));
  }
  static bool LoopEnded(ExecutorState phase) {
    return phase == EXECUTOR_STATE_STOPPED || phase == EXECUTOR_STATE_ENDED ||
           phase == EXECUTOR_STATE_INIT_REFUSED;
  }
  // The calling thread runs ThreadProc() (either mode).
  bool IsLoopThread() const {
    return pthread_equal(loop_thread.load(), pthread_self()) != 0;
  }

  // Start handshake, on the executor's thread: waits until Run() has stored
  // the thread handle, names the thread, records its kernel id, logs the
  // start line.
  void Start();
  // Called by Run() once the handle is stored: releases Start().
  void WaitForReady();

  // Body of the quit job, on the executor's thread.
  void QuitJob();

  // After the loop has returned for good (or never ran), on the executor's
  // thread: releases the loop's handles (their children and watches end)
  // and, once OnThreadExit() is done, breaks the promise of every Call()
  // whose job is still queued, so that its future is ready by the time
  // Join() returns; a Call() queued from then on breaks its own.
  void EndLoopHandles();
  void EndPendingCalls();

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
                         std::function<void()>* callback,
                         const detail::kq_origin& where);
  // Stops and queries take a bare id (kAnyUse: whichever use holds the
  // record) or the use a handle names, which an ended timer no longer has.
  static constexpr uint32_t kAnyUse = 0;
  void StopTimer(const void* id, uint32_t use = kAnyUse);
  bool IsTimerRepeat(const void* id, uint32_t use = kAnyUse);
  // Posts the stop job of StopTimer(), from any thread.
  void PostStop(const void* id, uint32_t use);
  // The active timer @p id when it is at use @p use (or any, for kAnyUse).
  timer_map::iterator FindActive(const void* id, uint32_t use);
  // A completion of @p record's deadline.
  void TimerHandler(const kq_deadline::wake& wake, t_kq_timer& record);
  // Re-arms or retires a timer after its notification, returned or thrown,
  // unless that notification stopped it; @p dispatched is when it began.
  void AfterExpiry(t_kq_timer& record, uint32_t use,
                   kq_deadline::clock::time_point dispatched);
  // Arms the record's deadline for its current use, @p at or after its
  // interval from now.
  void WaitForExpiry(t_kq_timer& record);
  void WaitForExpiry(t_kq_timer& record, kq_deadline::clock::time_point at);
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

  // What the loop runs now (foundation/running.h), published for every job
  // and notification; the watchdog and the running-job query read it.
  // Declared before the queues that publish into it.
  kq_running running;
  // A job over the slow-job threshold, on the loop's thread: counted, and
  // logged at most once a second (the lines left out are counted in the
  // next one).
  void SlowJob(const detail::kq_origin& origin,
               std::chrono::nanoseconds took) noexcept override;
  static constexpr std::chrono::seconds kSlowLinePeriod{1};
  std::atomic<uint64_t> slow_jobs{0};
  std::atomic<uint64_t> longest_job_ns{0};
  // The loop's thread only: the time of the last slow-job line, and the
  // slow jobs since that were not logged.
  std::chrono::steady_clock::time_point last_slow_line{};
  uint64_t slow_unlogged = 0;

  // The queue every job of the executor goes through, in one order: the
  // application's (Post(), Call(), Invoke(), kq_invokable, the steps of loop
  // handles, queued with QueueApplication(), so that those destroyed unrun
  // can be reported) and the library's own (the quit job, timer stops, the
  // watchdog's pings). Declared before the io_context so that it goes after
  // the io_context has destroyed any job still queued.
  kq_job_queue jobs{io_ctx};
  std::string name;
  // Declared right before io_ctx, so destroyed right after it: logs "<name>
  // destroyed <n> queued jobs unrun" (level 300) when application jobs were
  // finished unrun.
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
  const bool blocking;
  // BUILT until Run() claims it (once: a second Run() finds it taken), then
  // moved on the executor's thread; the flags above beside it.
  executor_state state{EXECUTOR_STATE_BUILT};
  asio::executor_work_guard<asio::io_context::executor_type> work_guard;
  std::atomic<int> thread_id{0};
  // The thread running ThreadProc(), recorded by that thread itself (in
  // either mode) and cleared by it before its last step; 0 when none.
  // glibc's pthread_t is the address of the thread's descriptor, never 0,
  // and a later thread that reuses the handle never matches once cleared.
  std::atomic<pthread_t> loop_thread{0};

  // Start handshake: Start() sleeps on ready_cv until Run() raises kReady,
  // so the first job runs as soon as the thread is up instead of after a
  // poll.
  std::mutex ready_mutex;
  std::condition_variable ready_cv;

  // Thread options (executor_thread_options.cpp).
  std::mutex options_mutex;
  kq_thread_options thread_options;  // under options_mutex

  // kInThreadProc is raised and cleared under proc_mutex, so that a
  // destructor on another thread can wait for the end.
  std::mutex proc_mutex;
  std::condition_variable proc_cv;

  // The executor's thread's own strong reference: stored by Run() (empty
  // when no std::shared_ptr owns the executor), then read and finally
  // dropped by the executor's thread alone: ThreadProc() drops it as its
  // last step, so the destructor cannot run while the thread may still call
  // a hook, and CheckOwner() watches its count.
  std::shared_ptr<kq_executor> keep_alive;

  // Logs "YOU MUST CALL QUIT" (level 400) unless Quit() was called or it
  // was logged already; @p func names the caller in the line.
  void WarnMissingQuit(const char* func);
  // On the executor's thread, while Quit() has not been called and the
  // thread holds its own reference: looks every kOwnerCheckPeriod whether
  // that reference is the last one (the owner dropped the executor without
  // Quit()) and logs the warning then. Armed by a job that Run() queues
  // before it releases the thread: after OnThreadInit() and the jobs queued
  // before Run(), before any job queued once Run() has returned. Its
  // deadline is the loop's first I/O object, whose set-up (the reactor's
  // descriptors) the first jobs then do not wait for.
  static constexpr std::chrono::milliseconds kOwnerCheckPeriod{1000};
  struct owner_check_job;
  void QueueOwnerCheck();
  void ArmOwnerCheckOrSayWhy();
  void ArmOwnerCheck();
  void CheckOwner();
  std::optional<kq_deadline> owner_check;

  // What lives on this loop for callers' handles (executor/loop_handle.h);
  // released when the loop ends. The executor's thread only.
  std::vector<std::shared_ptr<kq_loop_handle>> handles;

  // The Call()s whose jobs are queued (detail::kq_pending_call), linked
  // under calls_mutex; closed once the loop has ended.
  std::mutex calls_mutex;
  detail::kq_pending_call* pending_calls = nullptr;  // under calls_mutex
  bool calls_closed = false;                         // under calls_mutex

  // Blocking mode: the name of the thread that called Run(), given back to
  // it when Run() returns (Linux keeps at most 15 characters).
  char caller_name[16] = {};
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_EXECUTOR_EXECUTOR_CONTEXT_H
