// SPDX-License-Identifier: MIT
/// @file
/// The executor kq_executor: a named event-loop thread, its message records,
/// timer modes, thread options and life-cycle states.
#ifndef KQ_OSAL_EXECUTOR_H
#define KQ_OSAL_EXECUTOR_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "kq_osal/base.h"
#include "kq_osal/detail/job.h"
#include "kq_osal/export.h"
#include "kq_osal/version.h"

// The executor's loop is the asio::io_context of the library's build: code
// that uses Asio on it (GetIoContext()) compiles against the same Asio
// release with the same settings, which asio_abi.h checks.
#include "kq_osal/detail/asio_abi.h"

namespace kq {
namespace osal {

/// Short message record copied into an Invoke() job (12 bytes). The library
/// reads none of its fields: their meaning belongs to the caller.
struct kq_mq_msg {
  uint32_t type;    ///< caller-defined message kind
  uint32_t param1;  ///< caller-defined value
  uint32_t param2;  ///< caller-defined value
};

/// Extended message record copied byte for byte into an Invoke() job
/// (280 bytes). The library reads none of its fields.
struct kq_mq_msg_ex {
  uint32_t type;      ///< caller-defined message kind
  uint32_t length;    ///< caller-defined, for example the bytes of data in use
  uint8_t data[272];  ///< caller-defined payload
};

static_assert(sizeof(kq_mq_msg) == 12, "kq_mq_msg is a 12-byte record");
static_assert(sizeof(kq_mq_msg_ex) == 280, "kq_mq_msg_ex is a 280-byte record");

/// Abort mode recorded by kq_executor::SetDeadLockDebugMode(). The daemon
/// stores it for the application and changes no behaviour by it: the
/// reaction to a deadlock comes from the result of OnDeadLocked() alone.
enum DeadLockAbortMode : int32_t {
  DEADLOCK_ABORT_MODE_DEFAULT = 0,
  DEADLOCK_ABORT_MODE_DEBUG = 1,
};

/// Results of kq_executor::OnDeadLocked() that the watchdog interprets; any
/// other value ends the process with the executor's thread id as status.
enum DeadLockAction : int {
  DEADLOCK_ACTION_EXIT = 0,    ///< exit() with the executor's thread id
  DEADLOCK_ACTION_REBOOT = 1,  ///< run the shell command "reboot"
  DEADLOCK_ACTION_IGNORE = 2,  ///< report only; the watchdog carries on
};

/// The exit status of the deadlock exit reaction when the stuck thread's id
/// is a multiple of 256 (or 0, for a thread that never started): exit()
/// keeps only a status's low 8 bits, so the id itself would read as 0,
/// success, to the parent and to a service manager's restart rule.
constexpr int DEADLOCK_EXIT_FALLBACK_STATUS = 255;

/// How a timer started with a std::chrono::milliseconds interval repeats.
enum TimerMode : int {
  /// Notifies once, @p interval after the start, then ends.
  TIMER_MODE_ONE_SHOT = 0,
  /// Notifies after every period; the next period counts from the moment the
  /// notification has returned, so each period is stretched by the
  /// notification's running time and the dispatch delay (the behaviour of
  /// StartTimer(param, interval, true)).
  TIMER_MODE_REPEAT = 1,
  /// Notifies after every period on a fixed grid: the next expiry is the
  /// previous expiry plus the interval, whatever the notification cost.
  /// Grid points missed are coalesced, never replayed in a burst: a
  /// notification that the busy loop delivers late stands for every grid
  /// point passed by the time it begins, and the next is due at the first
  /// grid point after that; a notification that itself runs past the next
  /// grid point is followed by one more at once, then the grid again.
  TIMER_MODE_FIXED_RATE = 2,
};

/// Handle of a timer started by a std::chrono::milliseconds form of
/// kq_executor::StartTimer(): the timer id together with the use of the
/// pooled record that the start made. A one-shot timer's record goes back
/// to the pool when it has notified, and a later start hands the same id
/// out again; the handle still names only its own timer, so StopTimer() and
/// IsTimerRepeat() with a handle whose timer has ended refuse it ("timerId
/// <id> not found", level 300) and never touch the timer that reuses the
/// record. A default-constructed handle names no timer and equals nullptr,
/// as does the handle of a refused start.
///
/// A handle converts to the bare id (const void*), the value that
/// OnTimer() receives; code that stores that id instead of the handle
/// keeps the 16-bit form's rules, where a stop after the timer has ended
/// stops whatever timer holds the id by then. Two handles are equal when
/// they name the same use of the same record. Plain value; copy it freely.
class kq_timer_handle {
 public:
  constexpr kq_timer_handle() noexcept = default;

  /// The timer id, as OnTimer() receives it; null for no timer.
  constexpr const void* id() const noexcept { return id_; }
  /// The bare id, for code written against the 16-bit form's ids.
  constexpr operator const void*() const noexcept { return id_; }

  /// Same use of the same record.
  friend constexpr bool operator==(const kq_timer_handle& a,
                                   const kq_timer_handle& b) noexcept {
    return a.id_ == b.id_ && a.use_ == b.use_;
  }
  /// Another record, or another use of it.
  friend constexpr bool operator!=(const kq_timer_handle& a,
                                   const kq_timer_handle& b) noexcept {
    return !(a == b);
  }
  /// True for a handle that names no timer.
  friend constexpr bool operator==(const kq_timer_handle& a,
                                   std::nullptr_t) noexcept {
    return a.id_ == nullptr;
  }
  /// True for the handle of a started timer.
  friend constexpr bool operator!=(const kq_timer_handle& a,
                                   std::nullptr_t) noexcept {
    return a.id_ != nullptr;
  }
  /// True for a handle that names no timer.
  friend constexpr bool operator==(std::nullptr_t,
                                   const kq_timer_handle& a) noexcept {
    return a.id_ == nullptr;
  }
  /// True for the handle of a started timer.
  friend constexpr bool operator!=(std::nullptr_t,
                                   const kq_timer_handle& a) noexcept {
    return a.id_ != nullptr;
  }

 private:
  friend class kq_executor;
  constexpr kq_timer_handle(const void* id, uint32_t use) noexcept
      : id_(id), use_(use) {}

  const void* id_ = nullptr;
  uint32_t use_ = 0;  // never 0 for a started timer
};

/// Steps of an executor's life, as GetState() reports them.
enum ExecutorState : int {
  EXECUTOR_STATE_BUILT = 0,     ///< constructed; Run() not called yet
  EXECUTOR_STATE_STARTING = 1,  ///< Run() called; OnThreadInit() not done
  EXECUTOR_STATE_RUNNING = 2,   ///< OnThreadInit() returned true; jobs run
  EXECUTOR_STATE_STOPPED = 3,   ///< the quit job ran; OnThreadExit() to come
  /// The loop and OnThreadExit() are done, or the thread ended inside a job
  /// or hook (pthread_exit(), cancellation; see Run()).
  EXECUTOR_STATE_ENDED = 4,
  /// OnThreadInit() returned false or threw: no job ran, none ever will,
  /// OnThreadExit() was not called and IsStoped() stays false.
  EXECUTOR_STATE_INIT_REFUSED = 5,
};

/// How an executor's queue carries its jobs to the loop
/// (kq_executor::SetJobLane()).
enum JobLane : int {
  /// One asio::post() per job: the jobs share the io_context's one queue,
  /// in one order with handlers posted straight to GetIoContext(). The
  /// default.
  JOB_LANE_SHARED = 0,
  /// A lock-free queue of the executor's own, drained by one posted job per
  /// batch: less work per job and one wake-up per batch, but not ordered
  /// with handlers posted straight to GetIoContext().
  JOB_LANE_BATCHED = 1,
};

// Pooled timer record; its address is the timer id. Internal to the library.
struct t_kq_timer;
class kq_executor_access;
/// @cond KQ_OSAL_INTERNAL
namespace detail {
struct kq_pending_call;
KQ_OSAL_API void ForgetCall(kq_pending_call* pending) noexcept;
}  // namespace detail
/// @endcond

/// Where a call was made in the caller's source: the file, line and function
/// that the compiler gives the defaulted trailing argument of Post(),
/// Call(), the std::chrono::milliseconds forms of StartTimer(), the worker
/// pool's Submit() and kq_delayed_post::Post(). The job or timer keeps the
/// three values (pointers to string literals: no copy, no allocation), and
/// the watchdog's report and the slow-job line name it by them. Leave the
/// argument out; pass one only to name another site (a wrapper passing on
/// its own caller's). A plain value.
struct kq_source_site {
  const char* file = nullptr;      ///< the caller's file, as compiled
  const char* function = nullptr;  ///< the caller's function
  unsigned line = 0;               ///< the caller's line

  /// The site of the call whose default argument this is.
  static constexpr kq_source_site Here(
      const char* file = __builtin_FILE(), int line = __builtin_LINE(),
      const char* function = __builtin_FUNCTION()) noexcept {
    return kq_source_site{file, function, static_cast<unsigned>(line)};
  }
};

/// The future that kq_executor::Call(f) returns: a std::future of what f()
/// returns (void allowed), f called as an lvalue of its decayed type.
template <class F>
using kq_call_result_t = std::future<
    typename std::invoke_result<typename std::decay<F>::type&>::type>;

/// kq_executor: a named worker that owns one event loop (an Asio io_context)
/// and runs it on a thread of its own (thread mode) or in the thread that
/// calls Run() (blocking mode). Every job, timer expiry and signal report of
/// an executor runs on that thread, one at a time, in queue order.
///
/// Life cycle: create a derived class with std::make_shared, Run(), hand it
/// work from any thread, then Quit(), Join() and drop the last reference.
/// From Run() until its last hook call has returned, the executor's thread
/// holds a strong reference of its own, so the owner may drop its reference
/// at any time without Join(): the executor lives on until its thread ends
/// (see ~kq_executor()). GetState() tells which step it has reached.
///
/// Thread safety: any thread may call Run(), Quit(), Join(), Invoke(),
/// Post(), Call(), StopTimer() and the queries; StartTimer() and
/// IsTimerRepeat() only the executor's own thread (the thread that runs its
/// loop, from its first hook to its end line, also in blocking mode, where
/// IsThisThread() is true on every thread); HookSignal() the
/// executor's own thread or any thread before Run(); the thread options
/// (SetThreadStackSize() and the others) and SetJobLane() the owner before
/// Run(). Hooks run
/// on the executor's thread, except OnDeadLocked(), which the watchdog calls
/// on its daemon thread. A caller on another thread keeps the executor alive
/// for the whole of its call (a std::shared_ptr, or an ownership that cannot
/// end before the call returns): a job that drops the last reference may run,
/// and destroy the executor, before a call such as Invoke() has returned.
///
/// Abstract: derive from it, implement OnThreadInit() and OnTimer(), and
/// create it with std::make_shared; kq_loop (below) is the ready-made
/// executor for code that needs neither hook.
class KQ_OSAL_API kq_executor
    : public kq_base,
      public std::enable_shared_from_this<kq_executor> {
 public:
  /// Builds the executor named @p name (copied; a null name raises
  /// std::logic_error). Nothing runs until Run(). When the watchdog is
  /// enabled the executor registers itself with it.
  kq_executor(const char* name, bool blocking);

  /// Frees the loop, warning when Quit() was never called.
  ///
  /// Unregisters from the watchdog, logs "YOU MUST CALL QUIT" (level 400,
  /// function name "~kq_executor") when Quit() was never called, and frees
  /// the loop; queued jobs are destroyed unrun, and those of the application
  /// (Invoke(), Post(), Call(), kq_invokable) are counted in one level 300
  /// line, "<name> destroyed <n> queued jobs unrun", when there were any.
  ///
  /// The warning is logged once per executor: here, or earlier by the
  /// executor's thread, which looks once a second, while Quit() has not been
  /// called, whether its own reference is the last one. So an owner that
  /// drops a running executor without Quit() is told within about a second
  /// (the same line, also named "~kq_executor"), although the destructor
  /// comes only when the loop ends, or never; the executor runs on. While
  /// that check is armed the loop wakes once a second; Quit() disarms it. A
  /// check that cannot be armed (no memory, no descriptor left) logs
  /// "<name>: no check for a dropped owner: <reason>" (level 300) and the
  /// executor runs without it.
  ///
  /// Run() gives the executor's thread a strong reference of its own (taken
  /// from the std::shared_ptr that owns the executor), which the thread drops
  /// as its very last step, after OnThreadExit() and the end line. So the
  /// destructor never runs while the thread may still call a hook:
  /// - the owner drops its reference before Join(), also at once after Run()
  ///   or while a job runs: nothing happens yet; the executor runs on until
  ///   its loop is stopped (by Quit() from a job or a hook, or a signal that
  ///   OnSignal() leaves unhandled), then calls OnThreadExit(), logs its end
  ///   line and is destroyed on its own thread, which then ends detached. An
  ///   executor dropped without Quit() and never quit by its own code keeps
  ///   its thread and memory until the process exits: nothing is left that
  ///   could stop it;
  /// - the thread dropped its reference first (it has ended, or is ending
  ///   with no hook left to call): the destructor joins it, which returns at
  ///   once, so Join() is not needed before the last reference goes;
  /// - the reference that goes last is dropped inside a job or a hook while
  ///   the thread still holds its own: it is not the last one; see above.
  ///
  /// An executor that no std::shared_ptr owned when Run() was called (one on
  /// the stack, or Run() called from a constructor) gets no such reference;
  /// destroying it while its thread runs is handled without std::terminate
  /// but is only safe while no job is running that uses the derived class:
  /// - on another thread: logs a level 300 line, stops the loop
  ///   (OnThreadExit() is not called any more) and waits for the thread;
  /// - on the executor's own thread (deleted inside a job or a hook): stops
  ///   the loop and detaches the thread, which frees the loop once the
  ///   current job has returned; OnThreadExit() is not called.
  virtual ~kq_executor();

  /// Not copyable: an executor owns its thread and its loop.
  kq_executor(const kq_executor&) = delete;
  /// Not assignable: an executor owns its thread and its loop.
  kq_executor& operator=(const kq_executor&) = delete;

  /// Thread mode: starts the thread and returns at once. Blocking mode: runs
  /// the loop in the calling thread and returns once it has ended; the
  /// executor may have been destroyed by then if the caller held no
  /// reference of its own. An executor runs once: a second Run() is refused
  /// with a level 300 line, "Run refused: the thread of <name> has not been
  /// joined" while the earlier thread has not been joined, "Run refused:
  /// <name> has already run" otherwise (after Join(), after a blocking Run()
  /// returned, or while it runs), and changes nothing. Thread creation
  /// failures raise std::system_error and leave the executor unstarted.
  ///
  /// The thread body catches what a job, a timer or signal hook or
  /// OnThreadExit() throws, logs it at level 300 as "thread exception %s"
  /// with what() or, for a type not derived from std::exception, "unknown
  /// exception", and runs the loop on. An exception from OnThreadInit() is
  /// logged the same way (one line) and counts as a false result.
  ///
  /// Once the loop has ended for good (the quit job ran, OnThreadInit()
  /// refused, or the thread was unwound), the thread breaks the promise of
  /// every Call() whose job is still queued, after OnThreadExit() and
  /// before its end line: by the time Join() returns (or a blocking Run()
  /// has returned) every such future is ready (broken_promise). The jobs
  /// themselves are destroyed with the executor, as every queued job.
  ///
  /// In blocking mode the calling thread carries the executor's name while
  /// the loop runs and gets its own name back before Run() returns.
  ///
  /// pthread_exit() or a cancellation acted on inside a job or a hook ends
  /// the executor's thread, and only that thread: it logs "thread of <name>
  /// ended inside a hook or job (pthread_exit or cancellation): no job runs
  /// any more" (level 300) and the end line; OnThreadExit() is not called,
  /// the loop counts as stopped (IsStoped() true, Quit() does nothing),
  /// GetState() reads EXECUTOR_STATE_ENDED, Post() and Call() refuse, the
  /// child processes and watches started on the loop end as after a quit
  /// (kq_osal/async_process.h, kq_osal/watch.h), and Join() returns. Jobs
  /// still queued never run; the executor's destruction counts them as for
  /// a quit. In blocking mode the unwind goes on into Run()'s caller (with
  /// libc++abi, which cannot resume it, the process ends).
  void Run();
  /// Asks the loop to stop: posts the quit job, which releases the signal
  /// set and the active timers and stops the loop; jobs queued after it
  /// never run. Never waits and never runs the job inline. From the moment
  /// it is called, Post() and Call() refuse on the calling thread and on
  /// every thread that learns of the call through a synchronisation (a
  /// mutex, a future, a join); Invoke() and kq_invokable still return 0 and
  /// their jobs never run. Raises std::bad_weak_ptr when no
  /// std::shared_ptr owns the executor. Later calls do nothing.
  void Quit();
  /// Waits for the executor's thread to end. Returns at once in blocking
  /// mode, before Run() and on the executor's own thread. A second Join()
  /// in thread mode raises std::system_error (invalid argument) whose text
  /// names the executor: "Join: <name> has already been joined: Invalid
  /// argument". Optional before the last reference goes (see
  /// ~kq_executor()). Join() reads the thread handle that Run() stores: on
  /// a thread other than Run()'s caller, call it once that thread knows Run()
  /// has returned (through any synchronisation, or GetState() past
  /// EXECUTOR_STATE_STARTING), not at the same time as Run().
  void Join();

  /// True once the loop has been stopped by the quit job (or the thread
  /// ended inside a job, see Run()).
  bool IsStoped() const;
  /// True on the executor's own thread, from its first hook call to its end
  /// line; always true in blocking mode. The thread records itself, so any
  /// thread may ask at any time, also while Run() or Join() is going on.
  bool IsThisThread() const;
  /// True for an executor built in blocking mode.
  bool IsBlockingMode() const;
  /// The executor's name, valid while the executor lives.
  const char* GetName() const;
  /// Kernel thread id of the executor's thread; 0 until it has started.
  int GetThreadId() const;
  /// The step of its life the executor has reached (ExecutorState); any
  /// thread. EXECUTOR_STATE_INIT_REFUSED tells the owner that OnThreadInit()
  /// refused, which IsStoped() does not show. A state read on another thread
  /// may be passed a moment later.
  ExecutorState GetState() const;
  /// The executor's event loop.
  asio::io_context& GetIoContext();
  /// The same event loop as GetIoContext().
  asio::io_context& GetSysContext() const;

  /// Same as sleep_ms().
  static void X_Sleep(unsigned int ms);
  /// Same as sleep_us().
  static void X_USleep(unsigned int us);

  /// Queues @p fn with a copy of @p msg; it runs later on the executor's
  /// thread, after every job queued before it, never inline. Returns 0, or
  /// -1 with the level 300 line "Invalid param" when @p fn is empty. The
  /// result of @p fn is ignored. Calls made once Quit() has been called (or
  /// after the loop stopped) still return 0 and never run: the job is
  /// queued behind the quit job and destroyed unrun with the executor, which
  /// counts it in its "<name> destroyed <n> queued jobs unrun" line.
  int Invoke(std::function<int(const kq_mq_msg&)> fn, const kq_mq_msg& msg);
  /// As the other Invoke(), with the 280-byte record.
  int Invoke(std::function<int(const kq_mq_msg_ex&)> fn,
             const kq_mq_msg_ex& msg);

  /// Starts a timer that notifies OnTimer(id, @p param) once or, with
  /// @p repeat, after every period; returns its id.
  ///
  /// The timer runs @p interval ms (0 to 65535, on the steady clock) and
  /// calls OnTimer() on the executor's thread; a repeating timer's next
  /// period counts from the end of its notification. Executor's thread
  /// only (the thread that runs the loop, in blocking mode too): elsewhere,
  /// and before Run(), it logs "StartTimer MUST be called by this-thread"
  /// (level 300), registers nothing and returns null. The id is the address
  /// of a pooled record: once the timer has ended (one-shot notified,
  /// stopped) the next start may hand out the same id. Records are kept for
  /// the executor's life, so a warm pool starts and ends timers without
  /// allocating.
  ///
  /// Each start of a record is a new use. A completion that belongs to an
  /// earlier use (a wait that a stop cancelled, or an expiry already queued
  /// when the stop ran) never notifies, re-arms or ends the current one; it
  /// logs "timerId <id> not found" (level 300), the id printed as the
  /// decimal value of the address. So every stop of a pending timer is
  /// followed by that line once the cancelled wait completes.
  ///
  /// A notification that throws (OnTimer() here, or the callback of the
  /// callback form) is logged by the loop as any job's exception ("thread
  /// exception %s", level 300), and the timer goes on as if the
  /// notification had returned: a repeating timer is re-armed on its
  /// schedule, a one-shot timer ends and its record returns to the pool.
  const void* StartTimer(void* param, uint16_t interval, bool repeat);
  /// Stops the timer @p id. Any thread, also inside OnTimer(): the stop is
  /// always posted to the loop and takes effect when it runs, after every
  /// job queued before it; a completion already queued by then still
  /// notifies. An id that is not active when the stop runs logs "timerId
  /// <id> not found" (level 300). Since ids are reused, a stop that runs
  /// after its timer has ended stops whatever timer holds the id by then;
  /// the handle form below does not.
  void StopTimer(const void* id);
  /// Stops the timer that @p timer names, never a later one on its record.
  ///
  /// As StopTimer(id), for the timer that @p timer names: when the stop
  /// runs after that timer has ended, it logs "timerId <id> not found"
  /// (level 300) and leaves alone any later timer that reuses the record.
  void StopTimer(kq_timer_handle timer);
  /// The repeat flag of the active timer @p id. Executor's thread only:
  /// elsewhere it logs "IsTimerRepeat MUST be called by this-thread" (level
  /// 300) and returns false; an id that is not active logs "timerId <id> not
  /// found" (level 300) and returns false.
  bool IsTimerRepeat(const void* id);
  /// The repeat flag of the timer that @p timer names.
  ///
  /// As IsTimerRepeat(id), for the timer that @p timer names: false with
  /// "timerId <id> not found" (level 300) once that timer has ended, even
  /// when a later timer reuses the record.
  bool IsTimerRepeat(kq_timer_handle timer);

  /// Longest interval of the std::chrono::milliseconds timer forms:
  /// 4294967295 ms, about 49.7 days.
  static constexpr std::chrono::milliseconds kMaxTimerInterval{4294967295LL};

  /// Starts a timer that notifies OnTimer(id, @p param) as @p mode says;
  /// returns its handle.
  ///
  /// The timer runs @p interval (0 to kMaxTimerInterval, steady clock) and
  /// calls OnTimer() on the executor's thread, repeating as @p mode says;
  /// the handle (kq_timer_handle) is the pooled id
  /// with the use of the record, so that a stop or query with the handle of
  /// a timer that has ended is refused instead of reaching a later timer
  /// that reuses the record. Everything else is as for the 16-bit
  /// StartTimer(): the executor's thread only (elsewhere "StartTimer MUST
  /// be called by this-thread", level 300, and a null handle), the same
  /// pooled ids, IsTimerRepeat() (true for both repeating modes),
  /// stale-completion safety, and no allocation once the pool is warm. An
  /// interval outside the range or an unknown mode logs "Invalid param"
  /// (level 300), registers nothing and returns a null handle.
  kq_timer_handle StartTimer(void* param, std::chrono::milliseconds interval,
                             TimerMode mode,
                             kq_source_site site = kq_source_site::Here());
  /// As above, but each expiry runs @p callback instead of OnTimer().
  ///
  /// The callback runs on the executor's thread. The timer owns the
  /// callback and destroys it when the timer ends (one-shot notified,
  /// stopped, or Quit()), on the executor's thread. The callback may stop
  /// its own timer (StopTimer(), posted as always: no further notification
  /// once the stop has run) and start others. An empty callback logs
  /// "Invalid param" (level 300) and returns a null handle. Storing a
  /// callable larger than std::function's small buffer allocates once per
  /// start.
  kq_timer_handle StartTimer(std::chrono::milliseconds interval, TimerMode mode,
                             std::function<void()> callback,
                             kq_source_site site = kq_source_site::Here());

  /// Queues @p f to run as f() on the executor's thread; any thread.
  ///
  /// @p f is any callable with no arguments, moved or copied into the
  /// job; it runs on the executor's thread, in the same queue and
  /// order as Invoke() and every other job: jobs posted from one thread run
  /// in the order posted, never inline, also when called on the executor's
  /// own thread. The job is the callable itself in one block (for a
  /// small callable, a block that the loop sends back to the posting
  /// thread's cache once the job has run, in the batched lane once the
  /// drain that ran it has ended, so a warm Post() allocates nothing; see
  /// the README's "What may surprise you"); its result is
  /// ignored, and an exception it throws is logged "thread exception %s"
  /// (level 300) by the loop, which runs on.
  ///
  /// Returns true when queued. Once Quit() has been called (as far as the
  /// calling thread can tell, see Quit()), the quit job has run,
  /// OnThreadInit() has refused (returned false or thrown) or the thread has
  /// ended, it logs "Post refused: <name> has stopped" (level 300), queues
  /// nothing, destroys @p f's copy and returns false. A job accepted before
  /// that but never reached (queued while a Quit() on another thread was
  /// going on, or before Run() on an executor whose OnThreadInit() refuses)
  /// never runs; it is destroyed unrun when the executor is destroyed, which
  /// then logs "<name> destroyed <n> queued jobs unrun" (level 300), one
  /// line for all the jobs of Invoke(), Post(), Call() and kq_invokable
  /// that it destroyed.
  template <class F>
  bool Post(F&& f, kq_source_site site = kq_source_site::Here());

  /// Queues @p f like Post() and returns a future for its result (R is what
  /// f() returns, void allowed). The future gets f's value or the exception
  /// f threw (not logged). When the job can never run the future is made
  /// ready with std::future_error (std::future_errc::broken_promise): at
  /// once when Call() is refused, in the cases where Post() refuses (logged
  /// "Call refused: <name> has stopped", level 300), and for a job that
  /// was queued before that and never reached, when the loop ends (by the
  /// time Join() returns; see Run()). Each Call() that is queued takes the
  /// executor's lock twice (queued, then run), so that the loop's end can
  /// find it. pthread_exit() or a cancellation
  /// inside the job ends the executor's thread, as in any job, and breaks
  /// the promise. Any thread.
  ///
  /// Never wait on the future on the executor's own thread: the job runs
  /// only after the current one has returned, so the wait would never end.
  /// A Call() made on the executor's own thread logs "Call on the
  /// executor's own thread: waiting for its future here would deadlock"
  /// (level 300) and still queues the job (never inline); poll the future
  /// or use Post() there.
  template <class F>
  kq_call_result_t<F> Call(F&& f, kq_source_site site = kq_source_site::Here());

  /// Thread options, for the owner before Run() in thread mode; they apply
  /// to every later Run(). Each returns 0 when stored; once Run() has been
  /// called, or in blocking mode (the library creates no thread), it logs a
  /// level 300 refusal and returns -1; a value that cannot be valid logs
  /// "Invalid param" (level 300) and returns -1. The system judges the
  /// stored values when Run() creates the thread: a value it refuses (a
  /// real-time priority without the right, a CPU that is not online) makes
  /// Run() log "Run: thread options refused: <reason>" (level 300) and raise
  /// std::system_error with the system's error, as other thread-creation
  /// failures do; no thread is started and the options stay stored, so the
  /// owner may change them and call Run() again.
  ///
  /// Stack size of the executor's thread in bytes: at least the system's
  /// minimum (PTHREAD_STACK_MIN), rounded up by the system to whole pages;
  /// 0 restores the default (8 MiB with glibc's usual limit).
  int SetThreadStackSize(std::size_t bytes);
  /// Scheduling policy and priority of the new thread.
  ///
  /// SCHED_OTHER, SCHED_FIFO or SCHED_RR and its priority (0 for
  /// SCHED_OTHER, sched_get_priority_min() to max() for the others), set
  /// explicitly on the new thread instead of inherited from the caller.
  /// SCHED_OTHER with 0 is a valid explicit choice, not "inherit".
  int SetThreadScheduling(int policy, int priority);
  /// CPUs the executor's thread may run on (indices below CPU_SETSIZE, no
  /// duplicates needed); an empty list restores "inherit from the caller".
  int SetThreadAffinity(const std::vector<int>& cpus);

  /// Chooses how the executor's queue carries its jobs; for the owner before
  /// Run(), in either mode. Returns 0; once Run() has been called it logs
  /// "SetJobLane refused: <name> has already been run" (level 300) and
  /// returns -1; a value that is no JobLane logs "Invalid param" (level 300)
  /// and returns -1. Jobs queued before the call run before those queued
  /// after it.
  ///
  /// JOB_LANE_SHARED (the default): every job is one asio::post() into the
  /// io_context, as described for Post().
  ///
  /// JOB_LANE_BATCHED: every job the library queues for this executor
  /// (Invoke(), Post(), Call(), kq_invokable's calls, timer stops, the quit
  /// job, the watchdog's pings, the steps of processes and watches, the
  /// worker pool's continuations, kq_delayed_post's jobs) goes into one
  /// lock-free queue of the executor's own, which one job posted to the
  /// io_context drains. Queueing takes no lock: one compare-and-swap, and
  /// only the job that finds the queue empty posts the drain, so a sleeping
  /// loop is woken once per batch, not once per job. A drain runs the jobs
  /// that were queued when it began and no more, then lets the loop run its
  /// ready timers and I/O completions before the next drain, so a flood of
  /// jobs delays a timer or a watch by one batch at most. What holds as in
  /// the shared lane: jobs run one at a time on the executor's thread, in
  /// the order the queue received them (from one thread: in the order
  /// queued), never inline, also when queued on the executor's own thread;
  /// jobs queued behind the quit job are destroyed unrun and counted; Post()
  /// and Call() after Quit() refuse. What does not: a handler posted
  /// straight to GetIoContext() is not ordered with the lane's jobs (it may
  /// run before jobs queued earlier, or after later ones). Each queued job
  /// keeps its block without Asio's record in front (the shared lane's room,
  /// 64 bytes on 64-bit targets), and the queue takes two cache lines of the
  /// executor. Choose it for an executor that receives many small jobs from
  /// other threads (or itself) and whose code does not mix them with
  /// handlers of its own posted to GetIoContext().
  int SetJobLane(JobLane lane);

  /// Reports jobs that run longer than @p threshold; 0 (the default) turns
  /// it off. Any thread, before or after Run(); 0 returned, or -1 with
  /// "Invalid param" (level 300) for a negative threshold.
  ///
  /// While on, the loop reads the steady clock around each job (one that
  /// goes through its queue: Post(), Call(), Invoke() and the others) and
  /// logs one level 300 line for a job that took longer, naming it as the
  /// watchdog does: "<name>: job posted at sensor.cpp:42 (ReadSensor) ran
  /// 250 ms". At most one such line a second: the slow jobs between two
  /// lines are counted in the next one ("(and <n> more slow jobs since the
  /// last such line)"). Every slow job is counted, with the longest, in
  /// kq_watchdog::GetStats() (also for an executor the watchdog does not
  /// watch). Off, it costs one load per job.
  int SetSlowJobThreshold(std::chrono::milliseconds threshold);

  /// Hooks signal @p signo, or the default list 6, 8, 4, 2, 11, 15 when
  /// @p signo is below 1, into this executor's one signal set. Returns 0; a
  /// number the system refuses (9, 19, beyond the last signal) raises
  /// std::system_error ("add: ..."), and the numbers added before it stay
  /// hooked. Call it on the executor's thread or before Run().
  ///
  /// Every hooked signal that arrives is reported to OnSignal() once, on
  /// the executor's thread, one at a time: after a non-zero result (or an
  /// exception, which the loop logs) the set waits for the next one. Signals
  /// that arrive while OnSignal() runs wait in the set and are reported
  /// next, lowest number first; repeats of one number are each reported.
  /// When OnSignal() returns 0 it logs "Signal <n> occurred - Quit Process"
  /// (level 400), calls Quit() and exit(<n>); the process exits also when no
  /// std::shared_ptr owns the executor. A non-zero result logs "Signal <n>
  /// occurred and processed by user" (level 400). The quit job releases the
  /// set: the signals take their default action again unless another
  /// executor still hooks them.
  ///
  /// SIGSEGV, SIGBUS, SIGFPE and SIGILL raised by the kernel for a faulting
  /// instruction, SIGTRAP raised for a trap instruction (__builtin_trap() on
  /// aarch64, a breakpoint), SIGSYS raised for a system call that a seccomp
  /// filter refused, and SIGABRT raised by a thread of this process
  /// (abort(), raise(), a failed assertion), cannot wait for a job: whatever
  /// executor hooked them, they end the process by that signal with its
  /// default action (a core dump where the system enables one), after one
  /// fixed line on standard error: "kq_osal: <SIGSEGV|SIGBUS|SIGFPE|SIGILL>
  /// from a fault, ending the process by it", "kq_osal: SIGTRAP from a trap,
  /// ending the process by it", "kq_osal: SIGSYS from a refused system call,
  /// ending the process by it" or "kq_osal: SIGABRT from abort(), ending the
  /// process by it". These numbers sent any other way (kill() or sigqueue()
  /// from another process or this one, raise() of any of them but SIGABRT)
  /// are reported as above.
  int HookSignal(int signo = 0) const;
  /// Hooks each number of @p signos in order, each as HookSignal(n), into
  /// the same set; an empty list hooks the default list.
  int HookSignal(const std::vector<int>& signos) const;

  /// Configures the process-wide deadlock watchdog; @p timeout in seconds.
  /// The first call creates the daemon; a call with @p enable set starts its
  /// thread "DaemonThread" if it does not run yet (one per process; later
  /// calls only replace the settings). Every 5000 ms the daemon adds 5 to the
  /// silence count of each watched executor and pings its loop; the answer,
  /// run on the executor's thread, sets the count back to 0. A count that
  /// reaches @p timeout is passed to OnDeadLocked() and logged at level 300
  /// as "%s (%d) DEAD LOCK ABORT ==> %d" (name, thread id, result), so a
  /// timeout of 5 or less reports every watched executor at every check.
  ///
  /// Executors built while the watchdog is enabled are watched; those built
  /// before the first enabling call or while it is disabled never are.
  /// Disabling pauses the checks, enabling resumes them. A destroyed executor
  /// always leaves the watch, enabled or not.
  ///
  /// An executor is reported only once it is known to be completely built by
  /// std::make_shared: once its thread has started or Quit() has been called
  /// on it. Until then its count grows unreported (an executor that is never
  /// run nor quit is never reported). Call Run() and Quit() only after
  /// std::make_shared has returned; executors that no std::shared_ptr owns
  /// are never reported.
  ///
  /// @p mode is stored and changes no behaviour. Any thread may call this,
  /// also concurrently. A failure to start the thread raises
  /// std::system_error; a later enabling call tries again. At process exit
  /// the daemon stops and its thread ends, also when exit() is called from
  /// OnDeadLocked()'s reaction.
  static void SetDeadLockDebugMode(bool enable, DeadLockAbortMode mode,
                                   int timeout);

 protected:
  /// A hooked signal arrived. Non-zero: handled. 0 (the base behaviour):
  /// the executor quits and the process exits with @p signo as status.
  virtual int OnSignal(int signo);
  /// Runs once on the executor's thread before the loop. Returning false,
  /// or throwing (logged as "thread exception %s"), ends the thread without
  /// running any job; GetState() then reports EXECUTOR_STATE_INIT_REFUSED.
  virtual bool OnThreadInit() = 0;
  /// Runs on the executor's thread after the loop has stopped.
  virtual void OnThreadExit();
  /// Not called by the library; kept for derived classes. Returns true.
  virtual bool OnException(const std::exception& e);
  /// Timer @p id expired; @p param is the value given to StartTimer().
  virtual void OnTimer(const void* id, void* param) = 0;
  /// The watchdog found this executor silent for @p count seconds (a
  /// multiple of 5, at least the timeout). Runs on the daemon thread, which
  /// holds a strong reference meanwhile: it is never called once the
  /// executor's destruction has begun, and it may drop the application's
  /// last reference (the executor is then destroyed on the daemon thread when
  /// the report is done), build or destroy other executors. It holds up the
  /// checks of every executor while it runs. The result picks the reaction:
  /// DEADLOCK_ACTION_REBOOT runs the shell command "reboot" (a non-zero
  /// status logs "reboot failed %d" at level 300), DEADLOCK_ACTION_IGNORE
  /// does nothing more, any other value calls exit() with the executor's
  /// thread id (0 if its thread never started) as status. The count is not
  /// reset, so a silent executor is reported again at every check with 5
  /// more. An exception thrown here is logged as "DebugProc exception %s"
  /// and ends that check. The base returns DEADLOCK_ACTION_EXIT.
  virtual int OnDeadLocked(int count);

 private:
  class kqexecutor_context;
  friend class kq_executor_access;
  friend void detail::ForgetCall(detail::kq_pending_call* pending) noexcept;

  void ThreadProc();

  // Post() for the public call @p call ("Post" or "Call"), which names the
  // refusal line.
  template <class F>
  bool PostFor(const char* call, F&& f, const kq_source_site& site);
  // True when the executor takes jobs, with the room a job for its queue
  // wants in front of it (AllocateJobBlock()) in @p room; otherwise false,
  // with @p call's refusal line.
  bool AcceptsPost(const char* call, uint32_t* room);
  // Queues @p job. When queueing fails the job is destroyed unrun and the
  // error is thrown.
  void SubmitPost(detail::kq_job* job);
  // Queues the job of a Call(), whose promise @p pending lets the executor
  // break when its loop ends with the job still queued.
  void SubmitCall(detail::kq_job* job, detail::kq_pending_call* pending);
  // Logs the deadlock warning when called on the executor's own thread.
  void NoteCallThread() const;

  std::unique_ptr<kqexecutor_context> context_;
};

/// @cond KQ_OSAL_INTERNAL
namespace detail {

// How everything the library keeps for later (what lives on a loop, a
// worker pool's continuation) names its target executor: by a weak
// reference when a std::shared_ptr owns the executor, so that it finds the
// executor gone instead of dangling, and by address otherwise (the caller
// then keeps the executor alive for as long as it may be used, as for any
// reference). Made on any thread while the executor lives.
class kq_executor_ref {
 public:
  explicit kq_executor_ref(kq_executor& executor)
      : weak_(executor.weak_from_this()),
        raw_(&executor),
        owned_(!weak_.expired()) {}

  // The executor, kept alive while the caller holds the result; null once
  // an executor that a std::shared_ptr owned is gone.
  std::shared_ptr<kq_executor> Lock() const {
    if (owned_) return weak_.lock();
    return std::shared_ptr<kq_executor>(std::shared_ptr<void>(), raw_);
  }
  // The executor, where the caller knows it lives (on its loop's thread).
  kq_executor& Get() const { return *raw_; }

 private:
  std::weak_ptr<kq_executor> weak_;
  kq_executor* raw_;
  bool owned_;
};

// The origin of a job made at @p site.
inline kq_origin OriginOf(const kq_source_site& site) noexcept {
  return kq_origin{site.file, site.function, site.line, kq_origin::kSite};
}

// The executor's record of a Call() whose job is queued: when the loop ends
// with the job still queued (a Quit() from another thread overtook it), the
// executor's thread breaks the promise through abandon(), so that the
// future is ready by the time Join() returns rather than when the executor
// is destroyed. Linked and unlinked under the executor's lock
// (executor_post.cpp); set while linked: executor.
struct kq_pending_call {
  void (*abandon)(void* owner) = nullptr;
  void* owner = nullptr;
  kq_pending_call* prev = nullptr;
  kq_pending_call* next = nullptr;
  kq_executor* executor = nullptr;
};

// Takes @p pending off its executor's record, if it is on it (declared
// above, before kq_executor, whose friend it is).

// The callable of a Call(): the promise job (shared with the worker pool's
// Submit()), and its record with the executor.
template <class Fn, class R>
struct kq_call_job {
  // Built in place, in its job's block (it never moves), so the record can
  // name it by address.
  explicit kq_call_job(Fn f)
      : pending{&kq_call_job::Abandon, this},
        work{std::move(f), std::promise<R>()} {}
  kq_call_job(const kq_call_job&) = delete;
  kq_call_job& operator=(const kq_call_job&) = delete;
  ~kq_call_job() {
    if (pending.executor != nullptr) ForgetCall(&pending);
  }

  void operator()() {
    ForgetCall(&pending);
    work();
  }
  static void Abandon(void* owner) {
    static_cast<kq_call_job*>(owner)->work.promise.set_exception(
        std::make_exception_ptr(
            std::future_error(std::future_errc::broken_promise)));
  }

  kq_pending_call pending;
  kq_promise_job<Fn, R> work;
};

}  // namespace detail
/// @endcond

template <class F>
bool kq_executor::Post(F&& f, kq_source_site site) {
  return PostFor("Post", std::forward<F>(f), site);
}

template <class F>
bool kq_executor::PostFor(const char* call, F&& f, const kq_source_site& site) {
  using Fn = typename std::decay<F>::type;
  static_assert(std::is_invocable<Fn&>::value,
                "Post() takes a callable with no arguments");
  uint32_t room = 0;
  if (!AcceptsPost(call, &room)) return false;
  detail::kq_job* const job = detail::MakeJob<Fn>(room, std::forward<F>(f));
  job->origin = detail::OriginOf(site);
  SubmitPost(job);
  return true;
}

template <class F>
kq_call_result_t<F> kq_executor::Call(F&& f, kq_source_site site) {
  using Fn = typename std::decay<F>::type;
  using R = typename std::invoke_result<Fn&>::type;
  static_assert(std::is_invocable<Fn&>::value,
                "Call() takes a callable with no arguments");
  using Job = detail::kq_job_of<detail::kq_call_job<Fn, R>>;
  NoteCallThread();
  uint32_t room = 0;
  if (!AcceptsPost("Call", &room)) {
    // Refused: the promise is destroyed here unset.
    std::promise<R> refused;
    return refused.get_future();
  }
  Job* const job =
      static_cast<Job*>(detail::MakeJob<detail::kq_call_job<Fn, R>>(
          room, detail::kq_emplace_tag(), Fn(std::forward<F>(f))));
  std::future<R> future = job->fn.work.promise.get_future();
  job->origin = detail::OriginOf(site);
  SubmitCall(job, &job->fn.pending);
  return future;
}

/// A ready-made executor for the common case: a named loop that runs the
/// jobs handed to it and needs no class of its own.
///
///     auto io = kq_loop::Create("io");
///     io->Run();
///     io->Post([] { /* runs on the thread "io" */ });
///
/// Everything of kq_executor applies unchanged (life cycle, Invoke(),
/// Post(), Call(), the callback timers, HookSignal(), the watchdog, the
/// thread options); only the two hooks that kq_executor leaves abstract get
/// a body: OnThreadInit() accepts the start (returns true) and OnTimer()
/// does nothing. So this class is for the callback timers (the
/// StartTimer() forms that take a std::function); a timer started with a
/// form that notifies OnTimer() runs and ends as usual but tells no one.
/// A class that needs its own start-up, timer or signal handling derives
/// from kq_executor (or from kq_loop, to override one hook only).
///
/// Thread safety: as kq_executor. Create() may be called from any thread.
class KQ_OSAL_API kq_loop : public kq_executor {
 public:
  /// Makes a loop named @p name (copied) under shared ownership, in thread
  /// mode or, with @p blocking, in blocking mode; nothing runs until Run().
  /// A null @p name logs "Invalid param" (level 300) and returns null.
  /// Allocation failures raise std::bad_alloc, as std::make_shared does.
  static std::shared_ptr<kq_loop> Create(const char* name,
                                         bool blocking = false);

  /// Builds the loop as kq_executor(@p name, @p blocking) does (a null name
  /// raises std::logic_error); for std::make_shared and derived classes.
  /// Create() is the shorter way.
  explicit kq_loop(const char* name, bool blocking = false);
  ~kq_loop() override;

 protected:
  /// Accepts the start: returns true, so the loop runs its jobs.
  bool OnThreadInit() override;
  /// Does nothing: a timer that notifies OnTimer() tells no one here.
  void OnTimer(const void* id, void* param) override;
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_EXECUTOR_H
