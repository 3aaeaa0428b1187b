// SPDX-License-Identifier: MIT
/// @file
/// kq_invokable: calls bound to one executor, posted from any thread.
#ifndef KQ_OSAL_INVOKABLE_H
#define KQ_OSAL_INVOKABLE_H

#include <cstdint>
#include <functional>
#include <memory>

#include "kq_osal/base.h"
#include "kq_osal/executor.h"
#include "kq_osal/export.h"

namespace kq {
namespace osal {

/// kq_invokable binds calls to one executor: InvokePtr() and Invoke() queue
/// one call of a callable on the executor's event loop and return at once;
/// the call then runs on the executor's thread. Nothing waits for the call
/// and its int result is ignored.
///
/// InvokePtr() hands the callable the caller's pointer unchanged, so the data
/// must stay valid until the call has run. Invoke() copies the caller's bytes
/// before it returns, so the caller may reuse its buffer at once.
///
/// The invokable holds a share of its executor for its whole life. A queued
/// call holds only its own copies: it still runs after the invokable that
/// posted it is gone. A call queued once Quit() has been called on the
/// executor never runs (as for kq_executor::Invoke()): it is destroyed
/// unrun with the executor, which counts it in its "<name> destroyed <n>
/// queued jobs unrun" line (level 300).
///
/// Thread safety: any thread may call InvokePtr() and Invoke() at the same
/// time on the same invokable; keep the invokable alive while a call of
/// either is in progress.
class KQ_OSAL_API kq_invokable : public kq_base {
 public:
  /// Binds the invokable to @p executor and keeps a share of it.
  explicit kq_invokable(std::shared_ptr<kq_executor> executor);
  virtual ~kq_invokable();

  /// Not copyable.
  kq_invokable(const kq_invokable&) = delete;
  /// Not assignable.
  kq_invokable& operator=(const kq_invokable&) = delete;

  /// Queues callable(value, data) with @p data passed unchanged. An empty
  /// @p callable is accepted: running it raises std::bad_function_call on the
  /// executor's thread, where the loop logs it and runs on.
  void InvokePtr(std::function<int(uint32_t, void*)> callable, uint32_t value,
                 void* data) const;

  /// Queues callable(value, copy, length) with a private copy of the
  /// @p length bytes at @p data. A null @p data or a @p length of 0 passes
  /// null and 0, and costs no allocation. The copy is one array of exactly
  /// @p length bytes owned by the queued call: it is released after the call,
  /// and also when the call does not run to its end (an empty callable, a
  /// callable that throws, or the loop destroyed with the call still queued).
  void Invoke(std::function<int(uint32_t, const void*, uint32_t)> callable,
              uint32_t value, const void* data, uint32_t length) const;

 private:
  class kq_invokable_conext;
  std::unique_ptr<kq_invokable_conext> conext;
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_INVOKABLE_H
