// SPDX-License-Identifier: MIT
// ExitProcess(): every end of the process that the library decides itself
// (a hooked signal that OnSignal() leaves unhandled, the deadlock watchdog's
// exit reaction) goes through here, so that the parts above can let go of
// what must not outlive the process first: the io part ends the children
// that the library started (their process groups), which would otherwise
// live on with init as their parent.
//
// A crash (a fault signal, abort()) runs none of this: the children are
// left to the process's supervisor (a service manager's control group).
#ifndef KQ_OSAL_SRC_FOUNDATION_PROCESS_EXIT_H
#define KQ_OSAL_SRC_FOUNDATION_PROCESS_EXIT_H

namespace kq {
namespace osal {

// Runs before ExitProcess() calls exit(), on the exiting thread; must not
// throw and must not exit itself.
using kq_exit_hook = void (*)() noexcept;

// Adds @p hook (any thread; a hook added twice runs once). The library adds
// at most a handful: a hook beyond kMaxExitHooks is dropped.
void AddExitHook(kq_exit_hook hook) noexcept;
constexpr int kMaxExitHooks = 4;

// Runs every hook, in the order added, then exit(@p status).
[[noreturn]] void ExitProcess(int status);

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_FOUNDATION_PROCESS_EXIT_H
