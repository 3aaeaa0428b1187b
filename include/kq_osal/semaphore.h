// SPDX-License-Identifier: MIT
/// @file
/// kq_semaphore: a blocking counting semaphore for ordinary threads.
#ifndef KQ_OSAL_SEMAPHORE_H
#define KQ_OSAL_SEMAPHORE_H

#include <chrono>
#include <cstdint>
#include <memory>

#include "kq_osal/export.h"

namespace kq {
namespace osal {

/// kq_semaphore is a blocking counting semaphore for ordinary threads:
/// Post() and PostAll() add one unit, Wait() takes one and blocks while there
/// is none, TryWait() takes one only if one is there, WaitFor() waits for
/// one up to a timeout. A unit is available
/// whenever the count is not zero (a negative initial count lets waits pass
/// until posts raise it to zero). No upper bound: the count is
/// kept modulo 2^32, so posting past INT32_MAX wraps to negative counts
/// (still units) instead of overflowing. Nothing is logged.
///
/// Uncontended operations are one atomic update; only a Wait() that finds no
/// unit sleeps (on a futex), and a post makes a system call only to wake such
/// a sleeper. Which sleeper a Post() wakes, and which woken thread wins the
/// unit after PostAll(), is up to the platform: no order is promised.
///
/// Thread safety: any thread may call every operation at the same time. No
/// thread may be inside Wait() or TryWait() when the semaphore is destroyed;
/// a thread whose Wait() has returned may destroy it even while the poster
/// that woke it is still returning from Post() or PostAll().
class KQ_OSAL_API kq_semaphore {
 public:
  /// Starts with @p initial units (any value; not zero means available).
  explicit kq_semaphore(int32_t initial);
  ~kq_semaphore();

  /// Not copyable.
  kq_semaphore(const kq_semaphore&) = delete;
  /// Not assignable.
  kq_semaphore& operator=(const kq_semaphore&) = delete;

  /// Adds one unit and wakes one waiting thread.
  void Post();
  /// Adds one unit and wakes every waiting thread; one of them takes it.
  void PostAll();
  /// Takes one unit, sleeping while none is available.
  void Wait();
  /// Takes one unit if one is available: 1 when taken, 0 otherwise.
  int TryWait();
  /// Takes one unit, sleeping at most @p timeout (steady clock) while none
  /// is available: 1 when taken, 0 when the time ran out without one. A
  /// timeout of 0 or less only tries, as TryWait(). Wakings without a unit
  /// sleep again for the time left, so a timeout is never cut short.
  int WaitFor(std::chrono::milliseconds timeout);

 private:
  struct kq_semaphore_ctx;
  std::unique_ptr<kq_semaphore_ctx> state;
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SEMAPHORE_H
