// The executor's side of the deadlock watchdog: the last step of every
// executor's construction and the first step of its destruction.
#ifndef KQ_OSAL_SRC_WATCHDOG_WATCHDOG_H
#define KQ_OSAL_SRC_WATCHDOG_WATCHDOG_H

namespace kq {
namespace osal {

class kq_executor;

namespace watchdog {

// Registers @p executor when the daemon exists and is enabled.
void OnExecutorConstructed(kq_executor* executor);
// Removes @p executor; once this returns, no check touches it any more.
void OnExecutorDestroying(kq_executor* executor);

}  // namespace watchdog
}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_WATCHDOG_WATCHDOG_H
