// SPDX-License-Identifier: MIT
// The deadlock watchdog: the process-wide daemon kq_executor_dbg and the
// executor's side of it (the last step of every executor's construction and
// the first step of its destruction).
//
// The daemon owns an event loop that its thread "DaemonThread" runs. Every
// period (5000 ms) it raises the silence counter of each watched executor by
// 5 and posts a ping into that executor's loop; the ping posts ThAckProc()
// back, which sets the counter to 0. A counter that reaches the timeout is
// reported to the executor's OnDeadLocked(), whose result picks the reaction.
//
// How a check stays away from executors that are being destroyed:
//
// - The registry is guarded by registry_mutex_, not by the daemon's loop.
//   Add() and Remove() take effect at once under it, and Remove() runs
//   whenever a daemon exists, enabled or not. So an executor destroyed while
//   the watchdog is disabled is gone from the registry when it is enabled
//   again, and registration works the same whether or not the daemon has a
//   thread (nothing waits for the daemon's loop).
// - A check touches an executor by plain pointer (its thread id, quit flag,
//   weak self-reference and loop, all parts of kq_executor itself) only while
//   it holds registry_mutex_. ~kq_executor() calls Remove() as its first
//   step, which takes the same mutex, so the kq_executor part outlives every
//   such touch.
// - The derived part is destroyed before ~kq_executor() runs, so calling the
//   virtual OnDeadLocked() by plain pointer could race a derived destructor.
//   The check therefore calls it, and reads the name and thread id for the
//   report, only through a std::shared_ptr locked from the executor's
//   weak_from_this() under the mutex: the lock fails once the last owner has
//   let go, that is once destruction has begun, and the executor is skipped.
//   The mutex is released before the hook runs, so the hook may create and
//   destroy executors, and the strong reference may be the last one: the
//   executor is then destroyed on the daemon thread, its Remove() takes the
//   free mutex, and the check goes on with the next key above it in the
//   registry (never with an iterator that the removal may have invalidated).
// - weak_from_this() is only filled in by std::make_shared after the
//   constructors have returned, while the registration happens inside the
//   base constructor. Reading it earlier would race with that store. The
//   check reads it only once the executor has shown that it is fully built:
//   its thread id is set (Start() stores it after Run(), and Run() follows
//   make_shared) or Quit() was called on it (which needs make_shared done).
//   Until then the counter rises but OnDeadLocked() is not called; the next
//   check after that point reports it with the count reached by then. An
//   executor that no std::shared_ptr owns is never reported.
// - Each registration gets a serial number, and the counter lives in the
//   registry entry, so an executor built later at the same address starts
//   from 0 and a late acknowledgement for the old one is ignored.
// - An executor whose thread has made its last hook call (or never will:
//   its OnThreadInit() refused) is skipped by the checks. One whose loop
//   has ended while its thread still runs OnThreadExit() stays watched, but
//   gets no ping (none could be answered, and one per check would grow its
//   queue for as long as it lives): a thread stuck there is reported.
// - Pings hold a std::weak_ptr to the daemon: a ping that waits forever in a
//   loop that never runs must not keep the daemon, and so its thread, alive
//   past process exit. The ping locks it when it runs.
// - The destructor stops the loop and joins the daemon thread, or detaches
//   it when it runs on that thread itself (a check that called exit() runs
//   the static destructors there); exit() never returns into the loop.
// - The period is a kq_deadline: a wait that was replaced, whether it
//   completes aborted or had already completed, is not an elapsed period.
#ifndef KQ_OSAL_SRC_WATCHDOG_WATCHDOG_H
#define KQ_OSAL_SRC_WATCHDOG_WATCHDOG_H

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "executor/executor_internal.h"
#include "foundation/deadline.h"
#include "foundation/job_queue.h"
#include "foundation/running.h"
#include "kq_osal/executor.h"
#include "kq_osal/watchdog.h"
#include "watchdog/outside_feeds.h"
#include "watchdog/watchdog_registry.h"

namespace kq {
namespace osal {

class kq_executor_dbg : public std::enable_shared_from_this<kq_executor_dbg>,
                        public kq_executor_watcher {
 public:
  kq_executor_dbg();
  virtual ~kq_executor_dbg();

  kq_executor_dbg(const kq_executor_dbg&) = delete;
  kq_executor_dbg& operator=(const kq_executor_dbg&) = delete;

  // The singleton, or null before the first SetDeadLockDebugMode().
  static kq_executor_dbg* Instance();
  // Creates the singleton on first use; safe against concurrent callers.
  static kq_executor_dbg& Obtain();

  // Stores the settings and starts the thread when enabled (see
  // kq_executor::SetDeadLockDebugMode).
  void Configure(bool enable, DeadLockAbortMode mode, int timeout);
  bool IsEnabled() const { return enabled_.load(); }

  // Any thread; take effect at once (see the file comment). Every
  // executor's construction and destruction reports here once the daemon
  // exists; only those constructed while it is enabled are watched.
  void OnConstructed(kq_executor* executor) override;
  void OnDestroying(kq_executor* executor) override;
  void AddWatched(kq_watched* watched);
  void RemoveWatched(kq_watched* watched);

  // The loop-lag figures of @p executor; any thread.
  kq_executor_stats Stats(const kq_executor* executor);
  // The outside watchdogs' feeds; any thread (see outside_feeds.h).
  kq_outside_feeds& Feeds() { return feeds_; }

  // Internal test hooks (watchdog_testing.h).
  uint64_t ChecksDone() const { return checks_done_.load(); }
  uint64_t PingsPosted() const { return pings_posted_.load(); }
  std::size_t WatchedCount();
  // Posts a job that throws std::runtime_error(@p what).
  void ThrowForTesting(const std::string& what);

 private:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    uint64_t serial;  // this registration; acknowledgements must match it
    int count;        // seconds without an answer, in steps of 5
    // Loop-lag figures: the latest answer (the registration until the
    // first), its ping's round trip, the highest one, the answers so far.
    Clock::time_point last_answer;
    Clock::duration last_round_trip{0};
    Clock::duration max_round_trip{0};
    uint64_t answered = 0;
    // What the loop ran at the last check (its start's sequence number)
    // and when a check first saw that start: how long it has run.
    uint32_t seen_seq = 0;
    Clock::time_point seen_at;
  };

 public:
  // What @p executor runs, with its running time as the checks saw it; any
  // thread.
  kq_running_job RunningJob(const kq_executor& executor);

 private:
  // Notes at a check what @p executor's loop runs (under registry_mutex_).
  static void Sample(Entry& entry, const kq_running_snapshot& snapshot,
                     Clock::time_point now);

  void ThreadProc();
  // Arms the period; each elapsed period runs one check.
  void ArmPeriod();
  void DbgTimerHandler();
  void DoCheck();
  void ThAckProc(kq_executor* executor, uint64_t serial,
                 Clock::time_point posted);
  void PostPing(kq_executor& target, uint64_t serial);
  // Asks the watched things for stuck threads and reacts to each; true when
  // one was found.
  bool CheckWatched(bool silent_seen);
  // Acts on an OnDeadLocked()-style @p result for the thread @p thread_id;
  // a failed reboot is logged on behalf of @p caller.
  static void React(int result, int thread_id, const char* caller);

 public:
  // The exit status of the deadlock exit reaction for @p thread_id: the id
  // itself, unless the system would read it as 0 (success); see
  // DEADLOCK_EXIT_FALLBACK_STATUS.
  static int ExitStatusFor(int thread_id);

 private:
  // Every job for the daemon's loop goes through it; it goes after the loop.
  kq_job_queue jobs_{io_ctx_};
  asio::io_context io_ctx_;
  // Held only while Configure() checks for and starts the daemon thread, and
  // while the destructor takes the handle.
  std::mutex start_mutex_;
  asio::executor_work_guard<asio::io_context::executor_type> work_guard_;
  kq_deadline period_;  // daemon thread only
  // Its timers live on io_ctx_, so it goes before the loop; its own mutex
  // guards what other threads reach.
  kq_outside_feeds feeds_;
  // Guards registry_ and next_serial_; see the file comment for what a check
  // may do with an executor while holding it. Never held across a call into
  // an executor's hooks, a log call, system() or exit().
  std::mutex registry_mutex_;
  std::map<kq_executor*, Entry> registry_;  // under registry_mutex_
  uint64_t next_serial_ = 0;                // under registry_mutex_
  // Worker pools and the like. Held by every check across the hooks it
  // calls, so that a removal on another thread waits for the check;
  // recursive, for hooks that create or destroy watched things.
  std::recursive_mutex watched_mutex_;
  std::vector<kq_watched*> watched_;     // under watched_mutex_
  std::shared_ptr<std::thread> thread_;  // under start_mutex_
  std::atomic<bool> enabled_{false};
  std::atomic<int32_t> mode_{0};
  std::atomic<int> timeout_{60};
  std::atomic<uint64_t> checks_done_{0};
  std::atomic<uint64_t> pings_posted_{0};  // for the tests only
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_WATCHDOG_WATCHDOG_H
