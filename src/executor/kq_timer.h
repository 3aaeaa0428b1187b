// SPDX-License-Identifier: MIT
// t_kq_timer: the pooled timer record shared by executor timers and the
// watchdog's period timer. Its address is the timer id. The record owns one
// steady_timer on the io_context it was built on; destroying the record
// cancels any wait still pending on it. A record is touched only on the
// thread that runs its io_context.
#ifndef KQ_OSAL_SRC_EXECUTOR_KQ_TIMER_H
#define KQ_OSAL_SRC_EXECUTOR_KQ_TIMER_H

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <memory>

namespace kq {
namespace osal {

struct t_kq_timer {
  explicit t_kq_timer(asio::io_context& io_ctx)
      : timer(new asio::steady_timer(io_ctx)) {}

  // Out of line, once: destroying the steady timer is a good deal of Asio
  // code, and records are destroyed from several places (the active map,
  // the idle queue and its growth, the watchdog).
  __attribute__((noinline)) ~t_kq_timer() {}

  t_kq_timer(const t_kq_timer&) = delete;
  t_kq_timer& operator=(const t_kq_timer&) = delete;

  // Stores the values and sets the expiry to now + interval ms, which
  // cancels every wait still pending (they complete with operation_aborted).
  // Starts no wait.
  void Setup(void* new_param, uint16_t new_interval, bool new_repeat) {
    param = new_param;
    interval = new_interval;
    repeat = new_repeat;
    ReSchedule();
  }

  // Sets the expiry to now + interval ms, counted from this call, with the
  // same cancelling as Setup().
  void ReSchedule() const {
    timer->expires_after(std::chrono::milliseconds(interval));
  }

  void* param = nullptr;
  bool repeat = false;
  uint32_t interval = 0;
  std::unique_ptr<asio::steady_timer> timer;
  // Executor timers only: counts the starts of this record. A pooled record
  // comes back under the same id, so each wait carries the use it was
  // started for and a completion of an earlier use (cancelled by a stop, or
  // already queued when the stop ran) is told apart from the current one.
  // The watchdog's period timer leaves it alone.
  uint32_t use = 0;
  // Executor timers only: the record is an entry of the active map. Lets a
  // completion check its record without a lookup; records live as long as
  // their executor, so the pointer a wait carries stays valid.
  bool active = false;
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_EXECUTOR_KQ_TIMER_H
