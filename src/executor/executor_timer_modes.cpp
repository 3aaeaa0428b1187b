// SPDX-License-Identifier: MIT
// Timers with a std::chrono::milliseconds interval, a repeat mode and an
// optional callback of their own. They share the pool, the ids, the stop
// and the stale-completion checks of executor_timers.cpp, where the
// completion handler picks the callback or OnTimer() and the next expiry;
// their handles carry the record's use, which the stop and the query check.
#include <cstdint>
#include <functional>

#include "executor/executor_context.h"
#include "foundation/log_macros.h"
#include "kq_osal/executor.h"

namespace kq {
namespace osal {
namespace {

bool TimerArgumentsValid(std::chrono::milliseconds interval, TimerMode mode) {
  const bool known_mode = mode == TIMER_MODE_ONE_SHOT ||
                          mode == TIMER_MODE_REPEAT ||
                          mode == TIMER_MODE_FIXED_RATE;
  return known_mode && interval.count() >= 0 &&
         interval <= kq_executor::kMaxTimerInterval;
}

}  // namespace

kq_timer_handle kq_executor::StartTimer(void* param,
                                        std::chrono::milliseconds interval,
                                        TimerMode mode, kq_source_site site) {
  if (!context_->IsLoopThread()) {
    KQ_LOG_ERROR("StartTimer MUST be called by this-thread");
    return kq_timer_handle();
  }
  if (!TimerArgumentsValid(interval, mode)) {
    KQ_LOG_ERROR("Invalid param");
    return kq_timer_handle();
  }
  const t_kq_timer& record =
      context_->StartTimer(param, static_cast<uint32_t>(interval.count()), mode,
                           nullptr, detail::OriginOf(site));
  return kq_timer_handle(&record, record.use);
}

kq_timer_handle kq_executor::StartTimer(std::chrono::milliseconds interval,
                                        TimerMode mode,
                                        std::function<void()> callback,
                                        kq_source_site site) {
  if (!context_->IsLoopThread()) {
    KQ_LOG_ERROR("StartTimer MUST be called by this-thread");
    return kq_timer_handle();
  }
  if (!callback || !TimerArgumentsValid(interval, mode)) {
    KQ_LOG_ERROR("Invalid param");
    return kq_timer_handle();
  }
  const t_kq_timer& record =
      context_->StartTimer(nullptr, static_cast<uint32_t>(interval.count()),
                           mode, &callback, detail::OriginOf(site));
  return kq_timer_handle(&record, record.use);
}

}  // namespace osal
}  // namespace kq
