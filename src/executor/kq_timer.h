// SPDX-License-Identifier: MIT
// t_kq_timer: the pooled record of an executor timer. Its address is the
// timer id. The record owns one kq_deadline (foundation/deadline.h) on the
// executor's loop, whose guard tells a completion of the record's current
// start from a stale one; destroying the record cancels a wait still
// pending on it. A record is touched only on the thread that runs its loop.
#ifndef KQ_OSAL_SRC_EXECUTOR_KQ_TIMER_H
#define KQ_OSAL_SRC_EXECUTOR_KQ_TIMER_H

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

#include "foundation/deadline.h"
#include "kq_osal/executor.h"

namespace kq {
namespace osal {

struct t_kq_timer {
  explicit t_kq_timer(asio::io_context& io_ctx) : deadline(io_ctx) {}

  t_kq_timer(const t_kq_timer&) = delete;
  t_kq_timer& operator=(const t_kq_timer&) = delete;

  // Stores the values of a new start. Arms nothing.
  void Set(void* new_param, uint32_t new_interval, TimerMode new_mode,
           const detail::kq_origin& where) {
    param = new_param;
    interval = new_interval;
    repeat = new_mode != TIMER_MODE_ONE_SHOT;
    fixed_rate = new_mode == TIMER_MODE_FIXED_RATE;
    mode = new_mode;
    started_at = where;
  }

  // Fixed rate: the next expiry is the previous one plus the interval. A
  // notification that was dispatched late (the loop was busy) stands for
  // every grid point passed by @p dispatched, the moment it began: the
  // periods missed are coalesced, not replayed, and the next expiry is the
  // first grid point after that moment. If the notification itself ran
  // past that point, it is due at once, so a notification longer than a
  // period is followed by one catch-up notification, never by a burst.
  kq_deadline::clock::time_point NextFixedRate(
      kq_deadline::clock::time_point dispatched) const {
    const std::chrono::milliseconds period(interval);
    const kq_deadline::clock::time_point previous = deadline.Expiry();
    kq_deadline::clock::time_point next = previous + period;
    if (next <= dispatched) {
      next = period.count() == 0
                 ? dispatched
                 : previous + period * ((dispatched - previous) / period + 1);
    }
    return next;
  }

  void* param = nullptr;
  bool repeat = false;
  uint32_t interval = 0;
  kq_deadline deadline;
  // A repeating timer re-arms on its fixed grid (NextFixedRate()) instead
  // of from the end of its notification.
  bool fixed_rate = false;
  // Runs instead of OnTimer() when set. Emptied when the timer ends, so an
  // idle record holds nothing of its last user.
  std::function<void()> callback;
  // How the current start repeats, and where it was made (its site, or
  // unknown for the 16-bit form): what a report of the running timer says.
  TimerMode mode = TIMER_MODE_ONE_SHOT;
  detail::kq_origin started_at;
  // Counts the starts of this record: a pooled record comes back under the
  // same id, and a handle (kq_timer_handle) names the use it was started
  // for, so that a stop or query with the handle of an ended timer never
  // reaches a later one.
  uint32_t use = 0;
  // The record is an entry of the active map. Records live as long as
  // their executor, so the pointer a wait carries stays valid.
  bool active = false;
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_EXECUTOR_KQ_TIMER_H
