// SPDX-License-Identifier: MIT
// kq_job_queue: the one way a job (kq_osal/detail/job.h) reaches an event
// loop. Post(), Call(), Invoke(), the invokable's calls, timer stops, the
// quit job, the watchdog's pings and acknowledgements, the outside feeds'
// chains, the steps of processes and watches, delayed posts and the worker
// pool's continuations all queue through it.
//
// A job reaches Asio as the library's one posted handler type, which holds
// nothing but the job's address; its associated allocator hands Asio the
// room in front of the job for Asio's record of the handler, so a job and
// that record share one block (a cached one, for a small job: see
// foundation/block_cache.h). The room's size is learnt from Asio's own
// requests, which the allocator sees: a request that does not fit a job's
// room gets a cached block of its own, and the room of later jobs grows to
// fit it. Nothing is measured in advance, and a release or setting of Asio
// that asks for more (handler tracking) or for more than one record costs a
// second block, never memory it does not own.
//
// What holds, as for asio::post(): jobs share the io_context's one queue
// with everything else posted to it (an application's own asio::post() on
// GetIoContext() included), in the order the loop receives them, and never
// run inline, also when queued on the loop's own thread. A job that never
// runs (queued behind a stop, still queued when the io_context shuts down,
// or refused by Asio while queueing) is finished unrun and counted.
//
// Any thread may queue. The queue must outlive its io_context's queued
// handlers (declare it before the io_context), since their destruction
// finishes the jobs still queued, through the queue.
#ifndef KQ_OSAL_SRC_FOUNDATION_JOB_QUEUE_H
#define KQ_OSAL_SRC_FOUNDATION_JOB_QUEUE_H

#include <asio/io_context.hpp>
#include <atomic>
#include <cstddef>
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

  asio::io_context& Loop() const noexcept { return loop_; }

  // Where the loop publishes each job it starts (foundation/running.h); set
  // before any job is queued, for an executor's queues.
  void SetRunning(kq_running* running) noexcept { running_ = running; }
  kq_running* Running() const noexcept { return running_; }

  // Queues @p job. When queueing fails, the job is finished unrun (counted)
  // and the error is thrown.
  void Queue(kq_job* job);

  // Builds a job of type Fn from @p args inside its block (braced, so an
  // aggregate's members are initialised in place) and queues it.
  template <class Fn, class... Args>
  void Emplace(Args&&... args) {
    Queue(detail::MakeJob<Fn>(detail::kq_emplace_tag(),
                              std::forward<Args>(args)...));
  }

  // Queues a copy of @p f (moved when it is an rvalue).
  template <class F>
  void Post(F&& f) {
    Queue(detail::MakeJob<typename std::decay<F>::type>(std::forward<F>(f)));
  }

  // The one place where a job of this queue that will never run is
  // finished. Any thread.
  void FinishUnrun(kq_job* job) noexcept {
    destroyed_unrun_.fetch_add(1, std::memory_order_relaxed);
    job->finish(job, false);
  }

  // Jobs finished unrun so far.
  std::size_t DestroyedUnrun() const noexcept {
    return destroyed_unrun_.load(std::memory_order_relaxed);
  }

 private:
  asio::io_context& loop_;
  kq_running* running_ = nullptr;
  std::atomic<std::size_t> destroyed_unrun_{0};
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_FOUNDATION_JOB_QUEUE_H
