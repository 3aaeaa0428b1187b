// SPDX-License-Identifier: MIT
// kq_deadline (see deadline.h): what is not a template.
#include "foundation/deadline.h"

#include <utility>

namespace kq {
namespace osal {

void kq_deadline::StartWait(clock::time_point at,
                            kq_wait_handler&& completion) {
  timer_.expires_at(at);
  timer_.async_wait(std::move(completion));
  ++waits_;
}

void kq_deadline::Cancel() {
  Restart();
  // The pending wait completes with operation_aborted, as stale.
  timer_.cancel();
}

}  // namespace osal
}  // namespace kq
