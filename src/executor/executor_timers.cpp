// SPDX-License-Identifier: MIT
// Executor timers: pooled t_kq_timer records on the executor's io_context,
// started and queried on the executor's thread, stopped through a posted job,
// and reported to OnTimer() on the executor's thread.
#include <cinttypes>
#include <cstdint>

#include "executor/executor_context.h"
#include "foundation/assert.h"
#include "foundation/log_macros.h"
#include "kq_osal/executor.h"

namespace kq {
namespace osal {
namespace {

// Ids are logged as the decimal value of the record's address; uintptr_t
// with PRIuPTR matches the argument on 32- and 64-bit targets alike.
uintptr_t IdNumber(const void* id) { return reinterpret_cast<uintptr_t>(id); }

}  // namespace

const void* kq_executor::kqexecutor_context::StartTimer(void* param,
                                                        uint16_t interval,
                                                        bool repeat) {
  // The 16-bit form takes no site: its report names the timer alone.
  return &StartTimer(param, interval,
                     repeat ? TIMER_MODE_REPEAT : TIMER_MODE_ONE_SHOT, nullptr,
                     detail::kq_origin());
}

t_kq_timer& kq_executor::kqexecutor_context::StartTimer(
    void* param, uint32_t interval, TimerMode mode,
    std::function<void()>* callback, const detail::kq_origin& where) {
  KQ_ASSERT(IsLoopThread());
  timer_map::iterator it;
  if (idle_timers.empty()) {
    // Room in the idle queue for every record that will exist, made before
    // the record does: ending a timer then never allocates and never throws.
    idle_timers.reserve(active_timers.size() + 1);
    std::unique_ptr<t_kq_timer> record(new t_kq_timer(io_ctx));
    const void* const id = record.get();
    it = active_timers.emplace(id, std::move(record)).first;
  } else {
    // The node still holds the record under its address, so no allocation.
    it = active_timers.insert(idle_timers.pop_front()).position;
  }
  t_kq_timer& record = *it->second;
  KQ_ASSERT(!record.active && !record.callback);
  // A new use; 0 stays free for "any use" when the count wraps.
  if (++record.use == kAnyUse) ++record.use;
  record.active = true;
  // Moving the caller's std::function in allocates nothing.
  if (callback != nullptr) record.callback = std::move(*callback);
  record.Set(param, interval, mode, where);
  WaitForExpiry(record);
  return record;
}

void kq_executor::kqexecutor_context::WaitForExpiry(t_kq_timer& record) {
  WaitForExpiry(record, kq_deadline::clock::now() +
                            std::chrono::milliseconds(record.interval));
}

void kq_executor::kqexecutor_context::WaitForExpiry(
    t_kq_timer& record, kq_deadline::clock::time_point at) {
  KQ_ASSERT(record.active);
  // Two plain pointers bound: the wait fits the handler, and its record
  // comes from the block caches, so a warm start allocates nothing.
  kqexecutor_context* const ctx = this;
  t_kq_timer* const waited = &record;
  record.deadline.ArmAt(at, [ctx, waited](const kq_deadline::wake& wake) {
    ctx->TimerHandler(wake, *waited);
  });
}

void kq_executor::kqexecutor_context::TimerHandler(
    const kq_deadline::wake& wake, t_kq_timer& record) {
  // The wait carries its record (active or idle, never freed while the
  // executor lives), so it is read without a lookup; its address is the id.
  KQ_ASSERT(IsLoopThread());
  const void* const id = &record;
  // A completion of an arming that a stop or a later start replaced belongs
  // to a timer that has ended: it must not notify, re-arm or end the
  // current one.
  if (!wake.current) {
    KQ_LOG_ERROR("timerId %" PRIuPTR " not found", IdNumber(id));
    return;
  }
  if (wake.error) {
    Retire(active_timers.find(id));
    KQ_LOG_ERROR("timerId %" PRIuPTR " %d %s %s", IdNumber(id),
                 wake.error.value(), wake.error.category().name(),
                 wake.error.message().c_str());
    return;
  }

  // A fixed-rate timer's next expiry counts from the moment this
  // notification began (see t_kq_timer::NextFixedRate()).
  const kq_deadline::clock::time_point dispatched =
      record.fixed_rate ? kq_deadline::clock::now()
                        : kq_deadline::clock::time_point();
  const uint32_t use = record.use;
  running.PublishTimer(record.started_at, id, record.interval,
                       static_cast<uint32_t>(record.mode));
  // The record outlives the call: only a completion or a stop job ends a
  // timer, and neither runs while this one does. A notification that
  // throws ends like one that returned; the exception goes on to the loop,
  // which logs it as any job's.
  try {
    if (record.callback) {
      record.callback();
    } else {
      owner->OnTimer(id, record.param);
    }
  } catch (...) {
    AfterExpiry(record, use, dispatched);
    throw;
  }
  AfterExpiry(record, use, dispatched);
}

void kq_executor::kqexecutor_context::AfterExpiry(
    t_kq_timer& record, uint32_t use,
    kq_deadline::clock::time_point dispatched) {
  // The hook ran arbitrary code: it may have ended this timer's use (the
  // loop's end), or a later start may hold the record.
  if (!record.active || record.use != use) return;
  if (record.repeat) {
    // The next period counts from now, after the hook has returned, so
    // notifications of one timer never overlap; a fixed-rate timer's counts
    // from its previous expiry.
    if (record.fixed_rate) {
      WaitForExpiry(record, record.NextFixedRate(dispatched));
    } else {
      WaitForExpiry(record);
    }
  } else {
    Retire(active_timers.find(&record));
  }
}

void kq_executor::kqexecutor_context::Retire(timer_map::iterator it) {
  KQ_ASSERT(it != active_timers.end());
  t_kq_timer& record = *it->second;
  KQ_ASSERT(record.active);
  record.active = false;
  // The callback goes only once the record is idle: destroying what it
  // captured may run code that starts or stops timers.
  std::function<void()> callback;
  callback.swap(record.callback);
  idle_timers.push_back(active_timers.extract(it));
}

kq_executor::kqexecutor_context::timer_map::iterator
kq_executor::kqexecutor_context::FindActive(const void* id, uint32_t use) {
  const timer_map::iterator it = active_timers.find(id);
  if (it == active_timers.end() || use == kAnyUse || it->second->use == use) {
    return it;
  }
  // The handle's timer has ended and a later start reuses its record.
  return active_timers.end();
}

void kq_executor::kqexecutor_context::StopTimer(const void* id, uint32_t use) {
  KQ_ASSERT(IsLoopThread());
  const timer_map::iterator it = FindActive(id, use);
  if (it == active_timers.end()) {
    KQ_LOG_ERROR("timerId %" PRIuPTR " not found", IdNumber(id));
    return;
  }
  // The cancelled wait still completes, stale, and is then reported as an
  // id that is no longer active.
  it->second->deadline.Cancel();
  Retire(it);
}

bool kq_executor::kqexecutor_context::IsTimerRepeat(const void* id,
                                                    uint32_t use) {
  const timer_map::iterator it = FindActive(id, use);
  if (it == active_timers.end()) {
    KQ_LOG_ERROR("timerId %" PRIuPTR " not found", IdNumber(id));
    return false;
  }
  return it->second->repeat;
}

void kq_executor::kqexecutor_context::PostStop(const void* id, uint32_t use) {
  // Always posted, also on the executor's own thread: the stop takes effect
  // after every job queued before it, and a completion already queued still
  // notifies. If the loop has stopped or goes first, the job is destroyed
  // unrun together with the io_context, so the plain pointer never dangles
  // when it runs.
  // Its block, like every job's, comes from the block caches: a warm start
  // and stop allocate nothing.
  kq_executor* const self = owner;
  auto stop = [self, id, use]() { self->context_->StopTimer(id, use); };
  detail::kq_job* const job = jobs.Make<decltype(stop)>(stop);
  job->origin = detail::kq_origin::Library("a timer stop");
  jobs.Queue(job);
}

// The own-thread calls test the thread that runs the loop, in blocking mode
// too (where IsThisThread() is true on every thread).
const void* kq_executor::StartTimer(void* param, uint16_t interval,
                                    bool repeat) {
  if (!context_->IsLoopThread()) {
    KQ_LOG_ERROR("StartTimer MUST be called by this-thread");
    return nullptr;
  }
  return context_->StartTimer(param, interval, repeat);
}

void kq_executor::StopTimer(const void* id) {
  context_->PostStop(id, kqexecutor_context::kAnyUse);
}

void kq_executor::StopTimer(kq_timer_handle timer) {
  context_->PostStop(timer.id_, timer.use_);
}

bool kq_executor::IsTimerRepeat(const void* id) {
  if (!context_->IsLoopThread()) {
    KQ_LOG_ERROR("IsTimerRepeat MUST be called by this-thread");
    return false;
  }
  return context_->IsTimerRepeat(id);
}

bool kq_executor::IsTimerRepeat(kq_timer_handle timer) {
  if (!context_->IsLoopThread()) {
    KQ_LOG_ERROR("IsTimerRepeat MUST be called by this-thread");
    return false;
  }
  return context_->IsTimerRepeat(timer.id_, timer.use_);
}

}  // namespace osal
}  // namespace kq
