// SPDX-License-Identifier: MIT
// Asynchronous event: waits are asynchronous waits on a timer that never
// expires; a notification cancels the oldest or every pending wait.
#include "kq_osal/event.h"

#include <asio/io_context.hpp>
#include <mutex>
#include <utility>

#include "foundation/asio_objects.h"
#include "foundation/wait_handler.h"

namespace kq {
namespace osal {

class kq_event::kq_event_ctx {
 public:
  explicit kq_event_ctx(asio::io_context& io_context)
      : timer(io_context, kq_steady_timer::time_point::max()) {}

  // Serialises every operation on `timer`: an Asio timer object is not safe
  // for concurrent use (its pending-wait bookkeeping is a plain field), so
  // registrations and notifications from different threads take it in turn.
  std::mutex mutex;
  // Expires at the end of the steady clock, so only a cancel ever completes
  // its waits. Its waits queue in the order of registration. Guarded by
  // `mutex`; destroyed by the last owner of this state, which cancels what
  // is still pending.
  kq_steady_timer timer;
};

kq_event::kq_event(asio::io_context& io_context)
    : ctx(std::make_shared<kq_event_ctx>(io_context)) {}

kq_event::kq_event(kq_executor& executor)
    : kq_event(executor.GetSysContext()) {}

void kq_event::async_wait(
    const std::function<int(const std::error_code&)>& callback) {
  // Copy outside the lock: the copy may allocate, the lock only covers the
  // registration on the timer.
  kq_wait_handler handler{std::function<int(const std::error_code&)>(callback)};
  std::lock_guard<std::mutex> lock(ctx->mutex);
  ctx->timer.async_wait(std::move(handler));
}

void kq_event::notify_one() {
  std::lock_guard<std::mutex> lock(ctx->mutex);
  ctx->timer.cancel_one();
}

void kq_event::notify_all() {
  std::lock_guard<std::mutex> lock(ctx->mutex);
  ctx->timer.cancel();
}

}  // namespace osal
}  // namespace kq
