// SPDX-License-Identifier: MIT
// kq_deadline (see deadline.h): what is not a template.
#include "foundation/deadline.h"

namespace kq {
namespace osal {

void kq_deadline::Cancel() {
  Restart();
  // The pending wait completes with operation_aborted, as stale.
  timer_.cancel();
}

}  // namespace osal
}  // namespace kq
