// SPDX-License-Identifier: MIT
// An application file that uses executors and events but not Asio itself
// (compiled by the AsioRelease cases only): another Asio release on its
// include path does not concern it.
#include "kq_osal/kq_osal.h"

int Send(kq::osal::kq_executor& executor, kq::osal::kq_event& event) {
  event.notify_all();
  return executor.Invoke([](const kq::osal::kq_mq_msg&) { return 0; },
                         kq::osal::kq_mq_msg{});
}
