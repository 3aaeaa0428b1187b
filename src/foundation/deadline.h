// SPDX-License-Identifier: MIT
// kq_deadline: the one timer of the library's own parts. Executor timers,
// the check for a dropped owner, the watchdog's period, the outside feeds'
// chains, process timeouts and reaping polls, and the file watch's settle
// period all arm one.
//
// A deadline is armed for one wake-up at a time: arming it again, or
// Cancel(), replaces the pending arming, whose completion then comes as
// stale (current false). This is the library's one guard against stale
// completions: a wait that was replaced, whether Asio reports it aborted or
// had already queued its completion, is never taken for the expiry of the
// arming that replaced it. Each completion, current or stale, reaches the
// callable of its own arming on the loop's thread, as a wake; most callers
// act on expired() alone.
//
// Used only on the thread that runs its loop (or before the loop runs). A
// deadline outlives its pending completions (Busy() tells whether one is
// still to come): its owner either lives for as long as the loop runs (an
// executor, the watchdog's daemon), or keeps it until its last completion
// has come (a loop handle, which a completion holds alive). Destroying it
// cancels a pending arming; the loop must then never run that completion.
// Like every Asio object it goes before its io_context. Its completions are
// of the one wait handler type (foundation/wait_handler.h): a warm arming
// allocates nothing.
#ifndef KQ_OSAL_SRC_FOUNDATION_DEADLINE_H
#define KQ_OSAL_SRC_FOUNDATION_DEADLINE_H

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

#include "foundation/asio_objects.h"
#include "foundation/wait_handler.h"

namespace kq {
namespace osal {

class kq_deadline {
 public:
  using clock = std::chrono::steady_clock;

  // What a completion reports to the callable of its arming.
  struct wake {
    // The latest arming, neither replaced nor cancelled.
    bool current;
    // A failure of the wait itself, for a current arming (operation_aborted
    // is never reported as current).
    std::error_code error;
    bool expired() const { return current && !error; }
  };

  explicit kq_deadline(asio::io_context& loop) : timer_(loop) {}
  kq_deadline(const kq_deadline&) = delete;
  kq_deadline& operator=(const kq_deadline&) = delete;

  // Arms the deadline @p after from now; @p on_wake(wake) runs once for this
  // arming.
  template <typename F>
  void ArmAfter(clock::duration after, F&& on_wake) {
    ArmAt(clock::now() + after, std::forward<F>(on_wake));
  }
  // Arms the deadline at @p at.
  template <typename F>
  void ArmAt(clock::time_point at, F&& on_wake) {
    Restart();
    StartWait(at, Completion(std::forward<F>(on_wake)));
  }
  // The pending arming, if any, completes stale.
  void Cancel();

  // The expiry of the latest arming.
  clock::time_point Expiry() const { return timer_.expiry(); }
  // A completion is still to come (of the pending arming, or of one that a
  // later arming or Cancel() made stale).
  bool Busy() const { return waits_ != 0; }

 private:
  // A new arming: the pending one, if any, is stale from here on.
  void Restart() noexcept { ++generation_; }

  // The completion of the arming that Restart() just began.
  template <typename F>
  kq_wait_handler Completion(F&& on_wake) {
    return kq_wait_handler(
        [this, armed = generation_, on_wake = std::forward<F>(on_wake)](
            const std::error_code& error) mutable {
          // Counted off first: the callable may destroy the deadline (its
          // owner drops an idle one), and must see it idle when this was
          // its last completion.
          --waits_;
          const bool current =
              armed == generation_ && error != asio::error::operation_aborted;
          on_wake(wake{current, current ? error : std::error_code()});
        });
  }
  // Sets the expiry (which cancels a pending wait) and starts the wait: out
  // of line, so that Asio's timer code is built once, not at every arming.
  void StartWait(clock::time_point at, kq_wait_handler&& completion);

  kq_steady_timer timer_;
  uint32_t generation_ = 0;
  uint32_t waits_ = 0;  // started and not completed yet
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_FOUNDATION_DEADLINE_H
