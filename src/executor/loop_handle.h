// SPDX-License-Identifier: MIT
// kq_loop_handle: the base of what the library keeps on an executor's loop
// for a caller's handle (a descriptor or file watch, a child process, a
// delayed post).
//
// A handle names its executor by the one rule of the library,
// kq_executor_ref (kq_osal/executor.h): a weak reference when a
// std::shared_ptr owns the executor (then a handle may outlive the executor,
// and finds it gone), the executor's address otherwise (then the caller
// keeps the executor alive for as long as the handle may use it). Every
// public call that takes a target executor takes either form (kq_executor&
// or a std::shared_ptr) and names it this way.
//
// A loop handle lives in a std::shared_ptr, shared by the caller's handle
// and by everything pending on the loop (queued steps, waits, deadlines hold
// a strong reference). Everything it holds on the loop (descriptors, Asio
// objects, children) is made and touched only on the loop's thread. It
// ends in one of two ways, both on the loop's thread and at most once:
// - Stop() (any thread): no user callback starts any more; from another
//   thread Stop() waits for a callback in progress to return; then, on the
//   loop, Release() and the handle leaves the loop's list;
// - the loop ends first (Quit(), an unwound thread): the executor calls
//   Release() of every listed handle, after the loop has returned and
//   before OnThreadExit().
// After Release() completions still pending find the handle released
// (Released()) and do nothing: the one guard of a handle against stale
// completions, beside kq_deadline's own. Every Asio object of a handle goes
// before the loop's io_context, also when the caller's handle outlives the
// executor: Release() destroys descriptors at once, and deadlines (whose
// completions read them) once no completion of theirs is to come
// (CancelDeadline(), DropIdle()); a handle stays on the loop's list until it
// holds none, so that the loop's end, after which no completion runs,
// destroys what is left.
#ifndef KQ_OSAL_SRC_EXECUTOR_LOOP_HANDLE_H
#define KQ_OSAL_SRC_EXECUTOR_LOOP_HANDLE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "foundation/deadline.h"
#include "foundation/wait_handler.h"
#include "kq_osal/executor.h"

namespace kq {
namespace osal {

using detail::kq_executor_ref;

class kq_loop_handle : public std::enable_shared_from_this<kq_loop_handle> {
 public:
  kq_loop_handle(const kq_loop_handle&) = delete;
  kq_loop_handle& operator=(const kq_loop_handle&) = delete;

  // Any thread, at most once per handle (the caller's handle object ensures
  // it): see the file comment. Does nothing once the executor is gone or its
  // loop has ended (the loop's end released everything).
  void Stop();
  // Set by Stop() on any thread, or by the loop's end.
  bool Stopped() const { return stopped_.load(); }

  const kq_executor_ref& Target() const { return executor_; }

  // The loop's end, on its thread: the executor calls it for every handle on
  // its list.
  void EndWithLoop();

  // Runs @p step of the handle on the loop's thread: at once when called
  // there, queued as a job otherwise. Queued only while the executor takes
  // jobs; otherwise nothing runs: false, with Post()'s refusal line when
  // @p say_refusal.
  // Any thread. Nothing happens, and false is returned, once the executor
  // is gone.
  template <class Handle>
  bool OnLoop(void (Handle::*step)(), bool say_refusal) {
    const std::shared_ptr<kq_executor> executor = executor_.Lock();
    if (!executor) return false;
    if (OnLoopThread()) {
      (static_cast<Handle&>(*this).*step)();
      return true;
    }
    return Queue(MakeStep(step), say_refusal);
  }
  // The start of a handle, from its caller's Start() on any thread, while
  // the executor takes jobs (else false with Post()'s line): on the loop's
  // thread @p here runs at once and its result is returned; elsewhere
  // @p queued is queued (its result ignored) and true returned.
  template <class Handle>
  bool Launch(bool (Handle::*here)(), bool (Handle::*queued)()) {
    if (!AcceptsJobs(true)) return false;
    if (OnLoopThread()) return (static_cast<Handle&>(*this).*here)();
    return Queue(MakeStep(queued), true);
  }
  template <class Handle>
  bool Launch(bool (Handle::*begin)()) {
    return Launch(begin, begin);
  }
  // Queues @p step as a job, also on the loop's thread (never inline), so
  // that other work runs first; false as for OnLoop(). The caller knows the
  // executor lives (its Start(), or a step on the loop).
  template <class Handle, class R>
  bool QueueStep(R (Handle::*step)(), bool say_refusal = true) {
    return Queue(MakeStep(step), say_refusal);
  }
  // True on the thread that runs the executor's loop; while the executor
  // lives.
  bool OnLoopThread() const;

 protected:
  explicit kq_loop_handle(kq_executor& executor) : executor_(executor) {}
  virtual ~kq_loop_handle();

  // --- the loop's thread only ---
  // Joins the loop's list, so that the loop's end releases the handle.
  void Attach();
  // Lets go of everything the handle holds on the loop (kills a child,
  // releases or closes descriptors, cancels deadlines) and leaves the list.
  void Finish();
  // What Finish() and the loop's end do: let go of everything. Called at
  // most once.
  virtual void Release() = 0;
  // Set once Release() has been called.
  bool Released() const { return released_; }
  // Inside Release(): the loop has ended, and no completion will run.
  bool EndingWithLoop() const { return ending_with_loop_; }
  // True while the handle holds an Asio object on the loop (a deadline that
  // waits for its last completion, after Release()).
  virtual bool HoldsLoopObjects() const { return false; }
  // For Release(): cancels @p deadline and destroys it, unless a completion
  // of it is still to come while the loop runs (then DropIdle() does).
  void CancelDeadline(std::optional<kq_deadline>& deadline);
  // For a completion of @p deadline that finds the handle released: the
  // deadline goes once no completion of it is to come, and the handle
  // leaves the loop's list once it holds nothing there.
  void DropIdle(std::optional<kq_deadline>& deadline);
  kq_executor& Executor() const { return executor_.Get(); }

  // Calls @p callback (the user's) unless the handle has been stopped; a
  // Stop() on another thread waits for the call to return.
  template <class F>
  void CallUser(F&& callback) {
    std::lock_guard<std::mutex> calling(call_mutex_);
    if (!stopped_.load()) std::forward<F>(callback)();
  }

  // The completion of a wait that the handle starts: holds the handle and
  // does nothing once it has been released; otherwise publishes the
  // handle's callback as what the loop runs (Names(), Number()) and calls
  // (handle->*on_wait)(error).
  template <class Handle>
  kq_wait_handler CompletionOf(
      void (Handle::*on_wait)(const std::error_code&)) {
    return kq_wait_handler(
        [self = Self<Handle>(), on_wait](const std::error_code& error) {
          if (self->released_) return;
          self->PublishCallback();
          ((*self).*on_wait)(error);
        });
  }

  // What the handle is, in the words of the watchdog's report: the text of
  // a queued step ("a step of a descriptor watch") and of a callback ("the
  // callback of the descriptor watch of"), followed by Number() when it is
  // not 0.
  struct names {
    const char* step;
    const char* callback;
  };
  virtual names Names() const = 0;
  virtual uint32_t Number() const { return 0; }
  // Publishes the handle's callback as what the loop runs now, for code
  // that calls the user outside a completion of CompletionOf().
  void PublishCallback();

  template <class Handle>
  std::shared_ptr<Handle> Self() {
    return std::static_pointer_cast<Handle>(shared_from_this());
  }

 private:
  template <class Handle, class R>
  struct step_job {
    step_job(std::shared_ptr<Handle> h, R (Handle::*s)())
        : handle(std::move(h)), step(s) {}
    void operator()() const { static_cast<void>(((*handle).*step)()); }
    std::shared_ptr<Handle> handle;
    R (Handle::*step)();
  };

  template <class Handle, class R>
  detail::kq_job* MakeStep(R (Handle::*step)()) {
    detail::kq_job* const job = detail::MakeJob<step_job<Handle, R>>(
        JobRoom(), detail::kq_emplace_tag(), Self<Handle>(), step);
    job->origin = detail::kq_origin::Library(Names().step);
    return job;
  }
  // The executor takes jobs; else false, with Post()'s line when
  // @p say_refusal.
  bool AcceptsJobs(bool say_refusal) const;
  // The room of a job for the executor's queue (kq_job_queue::Room()).
  uint32_t JobRoom() const;
  bool Queue(detail::kq_job* job, bool say_refusal);

  kq_executor_ref executor_;
  std::atomic<bool> stopped_{false};
  std::mutex call_mutex_;
  // The loop's thread only.
  bool attached_ = false;
  bool released_ = false;
  bool ending_with_loop_ = false;
};

// For a caller's handle object: its Stop() lets go of the loop handle it
// holds and stops it; nothing when it holds none (never started, or
// stopped already).
template <class Handle>
void StopHandle(std::shared_ptr<Handle>& held) {
  if (!held) return;
  const std::shared_ptr<Handle> handle = std::move(held);
  handle->Stop();
}

// For the public calls that take the target executor as a std::shared_ptr
// and forward to their kq_executor& form: the executor, or nullptr with the
// "Invalid param" line under @p call's name when the pointer is empty.
kq_executor* TargetOrRefuse(const std::shared_ptr<kq_executor>& executor,
                            const char* call);

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_EXECUTOR_LOOP_HANDLE_H
