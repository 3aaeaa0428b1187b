// SPDX-License-Identifier: MIT
// The watchdog's registration hooks, called by the executor part: the last
// step of every executor's construction and the first step of its
// destruction. The executor includes this header instead of the daemon's
// class.
#ifndef KQ_OSAL_SRC_WATCHDOG_WATCHDOG_REGISTRY_H
#define KQ_OSAL_SRC_WATCHDOG_WATCHDOG_REGISTRY_H

namespace kq {
namespace osal {

class kq_executor;

namespace watchdog {

// Registers @p executor when the daemon exists and is enabled.
void OnExecutorConstructed(kq_executor* executor);
// Removes @p executor whenever a daemon exists; once this returns, no check
// touches it any more.
void OnExecutorDestroying(kq_executor* executor);

}  // namespace watchdog
}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_WATCHDOG_WATCHDOG_REGISTRY_H
