// SPDX-License-Identifier: MIT
// kq_job_queue: the one way a job of the library reaches an event loop.
// Post(), Call(), Invoke(), the invokable's calls, the timer stops, the quit
// job, the watchdog's pings and acknowledgements and the outside feeds'
// chains all queue through it.
//
// A job is a kq_queued_job (kq_osal/executor.h) built in a block that
// starts with room for Asio's own record of the queued handler: the queue
// hands the job to asio::post() wrapped in the library's one small handler
// type, whose associated allocator gives Asio that room, so a job and its
// record share one block. Blocks up to kq_block_cache_limits::kLargestRequest
// bytes come from the block caches (foundation/block_cache.h) and go home
// to the posting thread once the job has run, so a warm post allocates
// nothing; a larger job costs one allocation, as a raw asio::post() of the
// same callable does. The room's size is measured at run time, once, by
// posting that handler type to a scratch io_context (it depends on the
// Asio release and its settings, such as handler tracking); should Asio
// ever ask for more, or for more than one record, the rest comes from its
// per-thread recycling allocator.
//
// What holds, as for asio::post(): jobs share the io_context's one queue
// with everything else posted to it (an application's own asio::post() on
// GetIoContext() included), in the order the loop receives them, and never
// run inline, also when queued on the loop's own thread. When the loop runs
// a job, the callable runs once and is destroyed and its block freed, also
// when it throws (the exception goes on to whoever runs the loop). A job
// that never runs (queued behind a stop, or still queued when the
// io_context is destroyed, or refused by Asio while queueing) is destroyed
// unrun in DestroyUnrun(), which counts it.
//
// Every job goes through Queue(kq_queued_job*), which alone talks to Asio:
// a second lane for executors that opt in (a batched queue drained by one
// Asio job) would sit there without touching the callers.
//
// Any thread may queue. The queue must outlive its io_context (declare it
// before the io_context), since the io_context's destruction destroys the
// jobs still queued, through the queue.
#ifndef KQ_OSAL_SRC_FOUNDATION_JOB_QUEUE_H
#define KQ_OSAL_SRC_FOUNDATION_JOB_QUEUE_H

#include <asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "kq_osal/executor.h"
#include "kq_osal/export.h"

namespace kq {
namespace osal {

class kq_job_queue {
 public:
  // @p loop may be constructed after the queue: only its address is kept.
  explicit kq_job_queue(asio::io_context& loop) noexcept : loop_(loop) {}
  kq_job_queue(const kq_job_queue&) = delete;
  kq_job_queue& operator=(const kq_job_queue&) = delete;

  asio::io_context& Loop() const noexcept { return loop_; }

  // Queues @p job, built in a block of AllocateJobBlock(). When queueing fails,
  // the job is destroyed unrun (counted) and the error is thrown.
  KQ_OSAL_API void Queue(kq_queued_job* job);

  // Builds a job of type Job from @p args inside its block (braced, so an
  // aggregate's members are initialised in place: nothing is moved twice)
  // and queues it.
  template <class Job, class... Args>
  void Emplace(Args&&... args) {
    using Built = kq_job_of<Job>;
    Build<Built>(
        AllocateJobBlock(sizeof(Built)),
        [](void* place) { FreeJobBlock(place, sizeof(Built)); },
        kq_emplace_tag(), std::forward<Args>(args)...);
  }

  // Queues a copy of @p f (moved when it is an rvalue).
  template <class F>
  void Post(F&& f) {
    using Job = kq_job_of<typename std::decay<F>::type>;
    Build<Job>(
        AllocateJobBlock(sizeof(Job)),
        [](void* place) { FreeJobBlock(place, sizeof(Job)); },
        std::forward<F>(f));
  }

  // The one place where a job that will never run is destroyed (and its
  // block freed). Any thread.
  void DestroyUnrun(kq_queued_job* job) noexcept {
    destroyed_unrun_.fetch_add(1, std::memory_order_relaxed);
    job->finish(job, false);
  }

  // Jobs destroyed unrun so far.
  std::size_t DestroyedUnrun() const noexcept {
    return destroyed_unrun_.load(std::memory_order_relaxed);
  }

 private:
  // Builds the job in @p place and queues it; @p release frees the block
  // when building throws.
  template <class Job, class Release, class... Args>
  void Build(void* place, Release release, Args&&... args) {
    static_assert(alignof(Job) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                  "blocks are aligned for new, not for over-aligned jobs");
    Job* job;
    try {
      job = ::new (place) Job(std::forward<Args>(args)...);
    } catch (...) {
      release(place);
      throw;
    }
    Queue(job);
  }

  asio::io_context& loop_;
  std::atomic<std::size_t> destroyed_unrun_{0};
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_FOUNDATION_JOB_QUEUE_H
