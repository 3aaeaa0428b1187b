// SPDX-License-Identifier: MIT
/// @file
/// Core primitives: the common base class kq_base, sleeps that survive signal
/// interruptions, steady-clock tick counters and the kernel id of the calling
/// thread.
///
/// Thread safety: any thread may call every free function here.
#ifndef KQ_OSAL_BASE_H
#define KQ_OSAL_BASE_H

#include <cstdint>
#include <memory>
#include <string>

#include "kq_osal/export.h"

namespace kq {
namespace osal {

/// Base of kq_executor and kq_invokable: a context pointer and a last error.
///
/// kq_base gives an object an untyped context pointer and a last-error record
/// (code and text). It owns a private record made by its constructor and
/// freed by its destructor, and is never copied. Its destructor is not
/// virtual: delete derived objects through their own type.
///
/// Thread safety: any thread may call every operation of kq_base, on the
/// same object at the same time.
class KQ_OSAL_API kq_base {
 public:
  /// Makes the record with @p context, an empty error text and error code 0.
  explicit kq_base(void* context);
  ~kq_base();

  /// Not copyable.
  kq_base(const kq_base&) = delete;
  /// Not assignable.
  kq_base& operator=(const kq_base&) = delete;

  /// Stores the context pointer (the library never dereferences it).
  void SetContext(void* context);
  /// Loads the context pointer.
  void* GetContext() const;

  /// Records the last error. A null @p text records an empty text.
  /// The code and the text are stored as one pair: a concurrent GetError()
  /// sees either the old pair or the new one, never a mix.
  void SetError(int code, const char* text);
  /// Copies the last error's text into @p text and returns its code
  /// (0 and an empty text when no error was recorded).
  int GetError(std::string& text) const;

 private:
  struct kq_base_ctx;
  std::unique_ptr<kq_base_ctx> ctx_;
};

/// Sleeps @p ms milliseconds in one nanosleep(); a signal that interrupts the
/// sleep does not shorten it. 0 returns at once without a system call.
KQ_OSAL_API void sleep_ms(unsigned int ms);
/// Sleeps @p us microseconds, as sleep_ms().
KQ_OSAL_API void sleep_us(unsigned int us);

/// Steady-clock milliseconds divided by @p divisor (1: milliseconds,
/// 1000: whole seconds), cut to 32 bits, so it wraps. A divisor of 0 is
/// treated as 1 rather than dividing by zero.
KQ_OSAL_API uint32_t get_tickcount32(unsigned int divisor = 1);
/// The same count as get_tickcount32() in 64 bits. A divisor of 0 counts as 1.
KQ_OSAL_API uint64_t get_tickcount64(unsigned int divisor = 1);
/// Steady-clock microseconds.
KQ_OSAL_API uint64_t get_tick_us64();

/// Kernel thread id (gettid) of the calling thread; not the pthread handle.
KQ_OSAL_API int get_current_thread_id();

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_BASE_H
