// SPDX-License-Identifier: MIT
// kq_executor_access: what the library's other parts (sync, io, watchdog,
// work) may ask of and do with an executor beyond its public interface.
// Every question about an executor's state that a part needs is answered
// here, once, from the executor's state word; no part includes the
// executor's private context.
//
// The executor offers the upper parts two hooks instead of knowing them:
// a watcher of construction and destruction (the deadlock watchdog
// installs itself), and its list of loop handles (executor/loop_handle.h),
// which its loop's end releases (processes and watches, delayed posts).
#ifndef KQ_OSAL_SRC_EXECUTOR_EXECUTOR_INTERNAL_H
#define KQ_OSAL_SRC_EXECUTOR_EXECUTOR_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kq_osal/executor.h"

namespace kq {
namespace osal {

class kq_job_queue;
class kq_loop_handle;
class kq_running;

// Told of every executor's construction (its last step) and destruction
// (its first step), on the thread that constructs or destroys it. Installed
// once, before executors exist that it must see.
class kq_executor_watcher {
 public:
  virtual void OnConstructed(kq_executor* executor) = 0;
  virtual void OnDestroying(kq_executor* executor) = 0;

 protected:
  ~kq_executor_watcher() = default;
};

class __attribute__((visibility("hidden"))) kq_executor_access {
 public:
  // Installs @p watcher (any thread; it stays installed for the process's
  // life). Executors constructed from then on are reported.
  static void SetWatcher(kq_executor_watcher* watcher);

  // --- state, any thread, while the kq_executor part lives ---
  // True on the thread that runs the executor's thread body (from its first
  // hook call to its end line), in either mode: the own-thread test of
  // every call that only the executor's thread may make. Unlike
  // IsThisThread(), which is true on every thread in blocking mode.
  static bool IsLoopThread(const kq_executor& executor);
  // A job queued now can still run: Quit() has not been called (as far as
  // the calling thread can tell) and the loop has not ended.
  static bool AcceptsJobs(const kq_executor& executor);
  // The loop will never run a job again: the quit job ran, OnThreadInit()
  // refused, or the thread ended.
  static bool LoopEnded(const kq_executor& executor);
  // The executor's thread has made its last hook call, or never will: the
  // thread ended, or OnThreadInit() refused.
  static bool ThreadDone(const kq_executor& executor);
  // True once std::make_shared has filled in the executor's weak
  // self-reference, so that weak_from_this() may be read: its thread has
  // started (Start() runs after Run(), which follows make_shared) or Quit()
  // was called on it (which needs that reference).
  static bool IsFullyBuilt(const kq_executor& executor);

  // What the executor's loop runs now (foundation/running.h): read on any
  // thread, published on the loop's (a job run outside the queues, such as
  // a delayed post's, publishes itself).
  static const kq_running& Running(const kq_executor& executor);
  static kq_running& Running(kq_executor& executor);
  // Jobs over the slow-job threshold so far, and the longest one.
  static void SlowJobs(const kq_executor& executor, uint64_t* count,
                       uint64_t* longest_ns);

  // Calls the executor's OnDeadLocked(@p count); the caller holds a strong
  // reference.
  static int OnDeadLocked(kq_executor& executor, int count);

  // The queue of every job for the executor's loop: the library's own (the
  // watchdog's pings) with Queue(), the application's (Invoke(), Post(), the
  // invokable's calls, the steps of handles), whose jobs destroyed unrun the
  // executor reports, with QueueApplication(). Lives as long as the
  // kq_executor part.
  static kq_job_queue& Jobs(kq_executor& executor);
  // Loop handles on the executor's list (the loop's thread): for the tests
  // that check a finished handle leaves it.
  static std::size_t HandleCount(const kq_executor& executor);

  // --- the loop's thread only ---
  // Lists @p handle on the executor's loop (the loop's end releases it),
  // or takes it off the list.
  static void Attach(kq_executor& executor,
                     std::shared_ptr<kq_loop_handle> handle);
  static void Detach(kq_executor& executor, const kq_loop_handle* handle);
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_EXECUTOR_EXECUTOR_INTERNAL_H
