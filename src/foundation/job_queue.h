// SPDX-License-Identifier: MIT
// kq_job_queue: the one way a job (kq_osal/detail/job.h) reaches an event
// loop. Post(), Call(), Invoke(), the invokable's calls, timer stops, the
// quit job, the watchdog's pings and acknowledgements, the outside feeds'
// chains, the steps of processes and watches, delayed posts and the worker
// pool's continuations all queue through it.
//
// Two lanes:
// - shared (the default): every job is one asio::post() of the library's
//   one posted handler type, which holds nothing but the job's address; its
//   associated allocator hands Asio the room in front of the job for Asio's
//   record of the handler, so a job and that record share one block (a
//   cached one, for a small job: see foundation/block_cache.h). The room's
//   size is learnt from Asio's own requests, which the allocator sees: a
//   request that does not fit a job's room gets a cached block of its own,
//   and the room of later jobs grows to fit it. Nothing is measured in
//   advance, and a release or setting of Asio that asks for more (handler
//   tracking) or for more than one record costs a second block, never
//   memory it does not own. Jobs share the io_context's one queue with
//   everything else posted to it (an application's own asio::post() on
//   Loop() included), in the order the loop receives them.
// - batched: jobs go onto the queue's own lock-free list, and one posted
//   drain runs them. Queueing is one compare-and-swap on the list's head;
//   only the job that finds the list empty posts a drain, so an idle loop is
//   woken once per batch. A drain takes the whole list with one exchange
//   and runs the jobs it took, in the order they were queued, and no more:
//   jobs queued meanwhile wait for the next drain, after the timers and I/O
//   completions that became ready (a flood of jobs never starves them).
//   Jobs need no room in front of them. What is given up: a handler posted
//   straight to Loop() is not ordered with the lane's jobs.
// In both lanes jobs run one at a time on the loop's thread, in the order
// the queue received them (from one thread: in the order queued), and never
// inline, also when queued on the loop's own thread. A job that never runs
// (queued behind a stop, still queued when the io_context shuts down, or
// refused by Asio while queueing) is finished unrun and counted.
//
// Any thread may queue. The lane is chosen before jobs are queued for the
// loop (a job queued in the shared lane before a switch still runs before
// the batched lane's). The queue must outlive its io_context's queued
// handlers (declare it before the io_context), since their destruction
// finishes the jobs still queued, through the queue.
#ifndef KQ_OSAL_SRC_FOUNDATION_JOB_QUEUE_H
#define KQ_OSAL_SRC_FOUNDATION_JOB_QUEUE_H

#include <asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "foundation/running.h"
#include "kq_osal/detail/job.h"

namespace kq {
namespace osal {

using detail::kq_job;

class kq_job_queue {
 public:
  // @p loop may be constructed after the queue: only its address is kept.
  explicit kq_job_queue(asio::io_context& loop) noexcept : loop_(loop) {}
  kq_job_queue(const kq_job_queue&) = delete;
  kq_job_queue& operator=(const kq_job_queue&) = delete;
  // Finishes unrun what the batched lane still holds.
  ~kq_job_queue();

  asio::io_context& Loop() const noexcept { return loop_; }

  // Where the loop publishes each job it starts (foundation/running.h); set
  // before any job is queued, for an executor's queues.
  void SetRunning(kq_running* running) noexcept { running_ = running; }
  kq_running* Running() const noexcept { return running_; }

  // The lane of the jobs queued from now on (see above).
  void SetBatched(bool batched) noexcept {
    batched_.store(batched, std::memory_order_relaxed);
  }
  bool Batched() const noexcept {
    return batched_.load(std::memory_order_relaxed);
  }

  // Bytes a job queued here wants in front of it (AllocateJobBlock()): the
  // room for Asio's record in the shared lane, none in the batched one. A
  // job built with another room still queues (see above).
  uint32_t Room() const noexcept;

  // Queues @p job, one of the library's own. When queueing fails, the job is
  // finished unrun (counted) and the error is thrown.
  void Queue(kq_job* job);
  // Queues @p job, one of the application's: counted apart when finished
  // unrun (ApplicationJobsUnrun()).
  void QueueApplication(kq_job* job) {
    job->flags |= kq_job::kApplication;
    Queue(job);
  }

  // Builds a job of type Fn from @p args in a block with this queue's room.
  template <class Fn, class... Args>
  kq_job* Make(Args&&... args) {
    return detail::MakeJob<Fn>(Room(), std::forward<Args>(args)...);
  }
  // Builds a job of type Fn from @p args inside its block (braced, so an
  // aggregate's members are initialised in place) and queues it.
  template <class Fn, class... Args>
  void Emplace(Args&&... args) {
    Queue(Make<Fn>(detail::kq_emplace_tag(), std::forward<Args>(args)...));
  }
  // Queues a copy of @p f (moved when it is an rvalue).
  template <class F>
  void Post(F&& f) {
    Queue(Make<typename std::decay<F>::type>(std::forward<F>(f)));
  }

  // Stops the loop (io_context::stop()); in the batched lane no job of the
  // current drain runs after the one that called it. Any thread.
  void StopLoop() noexcept;

  // The one place where a job of this queue that will never run is
  // finished. Any thread.
  void FinishUnrun(kq_job* job) noexcept {
    destroyed_unrun_.fetch_add(1, std::memory_order_relaxed);
    if ((job->flags & kq_job::kApplication) != 0) {
      application_unrun_.fetch_add(1, std::memory_order_relaxed);
    }
    job->finish(job, false);
  }

  // Jobs finished unrun so far; those of them that the application queued.
  std::size_t DestroyedUnrun() const noexcept {
    return destroyed_unrun_.load(std::memory_order_relaxed);
  }
  std::size_t ApplicationJobsUnrun() const noexcept {
    return application_unrun_.load(std::memory_order_relaxed);
  }

 private:
  class drain_handler;

  void PushBatched(kq_job* job);
  void PostDrain();
  // Takes everything the batched lane holds, oldest first.
  kq_job* TakeLane() noexcept;
  // The batched lane's drain, on the loop's thread.
  void Drain();
  // Finishes unrun every job the batched lane holds.
  void FinishLaneUnrun() noexcept;

  asio::io_context& loop_;
  kq_running* running_ = nullptr;
  std::atomic<bool> batched_{false};
  std::atomic<std::size_t> destroyed_unrun_{0};
  std::atomic<std::size_t> application_unrun_{0};

  // The batched lane. Producers push onto lane_head_ (an intrusive stack
  // through kq_job::next) with a compare-and-swap whose release publishes
  // the job (its callable, origin and link) to whoever takes it; the drain
  // takes the whole stack with an exchange whose acquire pairs with those
  // releases, and reverses it into queueing order. A push that finds the
  // stack empty posts the drain: the stack is only emptied by a drain's
  // exchange, so every job pushed finds a drain posted after its push
  // (Asio's own queue orders that post with the drain's exchange). No
  // ABA: the only pop is the taking of everything.
  //
  // On its own cache line: the producers' compare-and-swaps must not evict
  // what the loop reads per job.
  alignas(64) std::atomic<kq_job*> lane_head_{nullptr};
  // Loop's thread (and the shutdown of its io_context): the jobs the current
  // drain took and has not run yet, oldest first; stopping_ is raised by
  // StopLoop() on any thread and read by the drain after each job.
  alignas(64) kq_job* batch_ = nullptr;
  std::atomic<bool> stopping_{false};
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_FOUNDATION_JOB_QUEUE_H
