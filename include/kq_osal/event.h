// SPDX-License-Identifier: MIT
/// @file
/// The asynchronous event kq_event: callbacks on an event loop that other
/// threads wake.
#ifndef KQ_OSAL_EVENT_H
#define KQ_OSAL_EVENT_H

#include <functional>
#include <memory>
#include <system_error>

#include "kq_osal/executor.h"
#include "kq_osal/export.h"

namespace kq {
namespace osal {

/// kq_event lets code on an event loop wait asynchronously for a signal from
/// elsewhere: async_wait() registers a callback, and notify_one() or
/// notify_all(), called from any thread, make the oldest or every registered
/// callback run on the loop. Every callback receives asio's
/// operation_aborted. A notification reaches only the waits registered at
/// that moment; it is not remembered for later waits. The event never wakes
/// a wait by itself.
///
/// Copies of a kq_event share one state; when the last copy goes, pending
/// waits complete with operation_aborted and their callbacks still run if
/// the loop runs. Callbacks run only on the thread that runs the loop, never
/// inside async_wait() or a notification.
///
/// Every copy must be destroyed before the io_context (for an executor, the
/// executor object) that the event is bound to.
///
/// Thread safety: any thread may call async_wait(), notify_one() and
/// notify_all() at the same time, on one object or on copies. All three take
/// the event's one mutex around their use of the underlying Asio timer (which
/// is not safe for concurrent use), so a registration and a notification on
/// different threads are ordered one after the other: a wait whose
/// async_wait() has returned before a notification begins is reached by it.
/// No lock is held while a callback runs, so callbacks may register and
/// notify freely.
class KQ_OSAL_API kq_event {
 public:
  /// Binds the event to @p io_context; callbacks run where it runs.
  explicit kq_event(asio::io_context& io_context);
  /// Binds the event to the loop of @p executor.
  explicit kq_event(kq_executor& executor);

  /// Registers a copy of @p callback; it runs later on the loop with the
  /// wait's error code (operation_aborted). Its result is ignored. An empty
  /// @p callback is accepted; when its wait completes, std::bad_function_call
  /// is raised out of the loop's run (an executor logs and runs on).
  void async_wait(const std::function<int(const std::error_code&)>& callback);
  /// Wakes the oldest pending wait, if any.
  void notify_one();
  /// Wakes every pending wait, in the order of registration.
  void notify_all();

 private:
  class kq_event_ctx;
  std::shared_ptr<kq_event_ctx> ctx;
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_EVENT_H
