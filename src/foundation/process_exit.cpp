// SPDX-License-Identifier: MIT
// ExitProcess() and its hooks (see process_exit.h).
#include "foundation/process_exit.h"

#include <atomic>
#include <cstdlib>

namespace kq {
namespace osal {
namespace {

// Filled once per slot, never emptied: lock-free, so that an exit on any
// thread reads them without waiting for anyone.
std::atomic<kq_exit_hook> g_hooks[kMaxExitHooks];

}  // namespace

void AddExitHook(kq_exit_hook hook) noexcept {
  for (std::atomic<kq_exit_hook>& slot : g_hooks) {
    kq_exit_hook expected = nullptr;
    if (slot.compare_exchange_strong(expected, hook) || expected == hook) {
      return;
    }
  }
}

void ExitProcess(int status) {
  for (std::atomic<kq_exit_hook>& slot : g_hooks) {
    if (const kq_exit_hook hook = slot.load()) hook();
  }
  std::exit(status);
}

}  // namespace osal
}  // namespace kq
