// SPDX-License-Identifier: MIT
// t_kq_timer: the pooled record of an executor timer. Its address is the
// timer id. The record owns one
// steady_timer on the io_context it was built on; destroying the record
// cancels any wait still pending on it. A record is touched only on the
// thread that runs its io_context.
#ifndef KQ_OSAL_SRC_EXECUTOR_KQ_TIMER_H
#define KQ_OSAL_SRC_EXECUTOR_KQ_TIMER_H

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/asio_objects.h"

namespace kq {
namespace osal {

struct t_kq_timer {
  explicit t_kq_timer(asio::io_context& io_ctx)
      : timer(new kq_steady_timer(io_ctx)) {}

  t_kq_timer(const t_kq_timer&) = delete;
  t_kq_timer& operator=(const t_kq_timer&) = delete;

  // Stores the values and sets the expiry to now + interval ms, which
  // cancels every wait still pending (they complete with operation_aborted).
  // Starts no wait.
  void Arm(void* new_param, uint32_t new_interval, bool new_repeat,
           bool new_fixed_rate) {
    param = new_param;
    interval = new_interval;
    repeat = new_repeat;
    fixed_rate = new_fixed_rate;
    ReSchedule();
  }

  // Fixed rate: the next expiry is the previous one plus the interval. A
  // notification that was dispatched late (the loop was busy) stands for
  // every grid point passed by @p dispatched, the moment it began: the
  // periods missed are coalesced, not replayed, and the next expiry is the
  // first grid point after that moment. If the notification itself ran
  // past that point, it is due at once, so a notification longer than a
  // period is followed by one catch-up notification, never by a burst.
  void AdvanceFixedRate(kq_steady_timer::time_point dispatched) const {
    const std::chrono::milliseconds period(interval);
    const kq_steady_timer::time_point previous = timer->expiry();
    kq_steady_timer::time_point next = previous + period;
    if (next <= dispatched) {
      next = period.count() == 0
                 ? dispatched
                 : previous + period * ((dispatched - previous) / period + 1);
    }
    timer->expires_at(next);
  }

  // Sets the expiry to now + interval ms, counted from this call, with the
  // same cancelling as Arm().
  void ReSchedule() const {
    timer->expires_after(std::chrono::milliseconds(interval));
  }

  void* param = nullptr;
  bool repeat = false;
  uint32_t interval = 0;
  std::unique_ptr<kq_steady_timer> timer;
  // A repeating timer re-arms on its fixed grid
  // (AdvanceFixedRate()) instead of from the end of its notification.
  bool fixed_rate = false;
  // Runs instead of OnTimer() when set. Emptied when
  // the timer ends, so an idle record holds nothing of its last user.
  std::function<void()> callback;
  // Counts the starts of this record. A pooled record comes back under the
  // same id, so each wait carries the use it was started for and a
  // completion of an earlier use (cancelled by a stop, or already queued
  // when the stop ran) is told apart from the current one.
  uint32_t use = 0;
  // The record is an entry of the active map. Lets a
  // completion check its record without a lookup; records live as long as
  // their executor, so the pointer a wait carries stays valid.
  bool active = false;
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_EXECUTOR_KQ_TIMER_H
