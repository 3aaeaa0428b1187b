// SPDX-License-Identifier: MIT
// Signal hooking: the executor's signal set turns hooked process signals into
// completions on the executor's thread, where OnSignal() decides whether the
// application handled the signal or the process quits with its number.
#include <csignal>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "executor/executor_context.h"
#include "foundation/log_macros.h"
#include "kq_osal/executor.h"

namespace kq {
namespace osal {
namespace {

// Hooked when no number is given, in this order: 6, 8, 4, 2, 11, 15 on Linux.
constexpr int kDefaultSignals[] = {SIGABRT, SIGFPE,  SIGILL,
                                   SIGINT,  SIGSEGV, SIGTERM};

}  // namespace

int kq_executor::kqexecutor_context::HookSignal(int signo) {
  if (!signals) {
    signals.reset(new asio::signal_set(io_ctx));
    // The one wait of this set; it is never started again, so only the
    // first delivered signal is reported. Later ones stay queued in the set,
    // and while it exists their default action does not happen.
    kqexecutor_context* const ctx = this;
    signals->async_wait([ctx](const std::error_code& error, int number) {
      if (error) {
        KQ_LOG_ERROR("Signal %d:%d %s", number, error.value(),
                     error.message().c_str());
        return;
      }
      if (ctx->owner->OnSignal(number) != 0) {
        KQ_LOG_NOTICE("Signal %d occurred and processed by user", number);
        return;
      }
      KQ_LOG_NOTICE("Signal %d occurred - Quit Process", number);
      try {
        ctx->owner->Quit();
      } catch (const std::bad_weak_ptr&) {
        // No shared_ptr owns the executor, so no quit job can be posted.
        // The line above promised the process quits, and it does.
      }
      std::exit(number);
    });
  }
  // The throwing add() reports a refused number as std::system_error with
  // the text "add"; numbers added before it stay hooked.
  if (signo < 1) {
    for (const int number : kDefaultSignals) signals->add(number);
  } else {
    signals->add(signo);
  }
  return 0;
}

int kq_executor::HookSignal(int signo) const {
  return context_->HookSignal(signo);
}

int kq_executor::HookSignal(const std::vector<int>& signos) const {
  if (signos.empty()) return context_->HookSignal(0);
  for (const int number : signos) context_->HookSignal(number);
  return 0;
}

}  // namespace osal
}  // namespace kq
