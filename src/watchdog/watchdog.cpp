#include "watchdog/watchdog.h"

namespace kq {
namespace osal {
namespace watchdog {

// Registration arrives together with the daemon itself.
void OnExecutorConstructed(kq_executor*) {}
void OnExecutorDestroying(kq_executor*) {}

}  // namespace watchdog
}  // namespace osal
}  // namespace kq
