// SPDX-License-Identifier: MIT
// Signal hooking: the executor's signal set turns hooked process signals into
// completions on the executor's thread, where OnSignal() decides whether the
// application handled the signal or the process quits with its number.
//
// A signal that the kernel raises for a faulting instruction (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL), a trap instruction (SIGTRAP: __builtin_trap() on
// aarch64, a breakpoint) or a system call that a seccomp filter refused
// (SIGSYS), or SIGABRT that a thread of the process raises on itself
// (abort()), cannot be turned into a job: Asio's handler only writes the
// number to a pipe and returns, so the faulting instruction runs again and
// faults for ever, the thread runs on past a trap or with the result of a
// system call that was never made, or another thread turns a crash into
// exit(<n>). For these numbers a handler of ours stands in front of Asio's:
// it tells a fault from a signal sent with kill() by the siginfo code,
// restores the default action for a fault and lets it happen, and hands
// every other delivery on to Asio's handler.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "executor/executor_context.h"
#include "foundation/assert.h"
#include "foundation/log_macros.h"
#include "foundation/process_exit.h"
#include "foundation/wait_handler.h"
#include "kq_osal/executor.h"

namespace kq {
namespace osal {
namespace {

// Hooked when no number is given, in this order: 6, 8, 4, 2, 11, 15 on Linux.
constexpr int kDefaultSignals[] = {SIGABRT, SIGFPE,  SIGILL,
                                   SIGINT,  SIGSEGV, SIGTERM};

// --- the fault handler in front of Asio's --------------------------------
// Everything the handler touches is async-signal-safe: lock-free atomics,
// sigaction(), raise(), getpid() and write().

using PlainHandler = void (*)(int);
using InfoHandler = void (*)(int, siginfo_t*, void*);

// The handler that was installed (Asio's) before ours took its place, per
// signal number; the one that is set is called for signals sent with kill().
std::atomic<PlainHandler> g_next_plain[NSIG];
std::atomic<InfoHandler> g_next_info[NSIG];
// Serialises the read-and-replace of a disposition between HookSignal()
// calls of different executors.
std::mutex g_front_mutex;

bool IsFaultSignal(int signo) {
  return signo == SIGSEGV || signo == SIGBUS || signo == SIGFPE ||
         signo == SIGILL || signo == SIGTRAP || signo == SIGSYS ||
         signo == SIGABRT;
}

// Whether the instruction that the kernel raised @p signo for runs again
// once the handler returns: a fault does; a trap may have moved past its
// instruction (x86), and a refused system call was skipped.
bool FaultRepeats(int signo) {
  return signo == SIGSEGV || signo == SIGBUS || signo == SIGFPE ||
         signo == SIGILL;
}

// A fixed line per number: no formatting inside a signal handler.
void WriteFaultLine(int signo) {
  const char* text = "kq_osal: fatal signal, ending the process by it\n";
  switch (signo) {
    case SIGSEGV:
      text = "kq_osal: SIGSEGV from a fault, ending the process by it\n";
      break;
    case SIGBUS:
      text = "kq_osal: SIGBUS from a fault, ending the process by it\n";
      break;
    case SIGFPE:
      text = "kq_osal: SIGFPE from a fault, ending the process by it\n";
      break;
    case SIGILL:
      text = "kq_osal: SIGILL from a fault, ending the process by it\n";
      break;
    case SIGTRAP:
      text = "kq_osal: SIGTRAP from a trap, ending the process by it\n";
      break;
    case SIGSYS:
      text =
          "kq_osal: SIGSYS from a refused system call, ending the process by "
          "it\n";
      break;
    case SIGABRT:
      text = "kq_osal: SIGABRT from abort(), ending the process by it\n";
      break;
    default:
      break;
  }
  const ssize_t written = write(STDERR_FILENO, text, strlen(text));
  (void)written;  // nothing to do about a failed write here
}

void FaultFrontHandler(int signo, siginfo_t* info, void* ucontext) {
  const int saved_errno = errno;
  // Positive codes come from the kernel: the signal belongs to the
  // instruction that the thread was executing. SI_TKILL from our own pid is
  // tgkill() by a thread of this process: for SIGABRT, abort() or raise().
  const bool kernel_fault = info != nullptr && info->si_code > 0;
  const bool self_abort = signo == SIGABRT && info != nullptr &&
                          info->si_code == SI_TKILL && info->si_pid == getpid();
  if (kernel_fault || self_abort) {
    WriteFaultLine(signo);
    struct sigaction default_action;
    memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signo, &default_action, nullptr);
    // A faulting instruction runs again once this handler returns and
    // faults again, now with the default action, so the core shows the
    // real fault. Anything else is raised again: it stays pending while
    // this handler blocks it and ends the process as soon as it returns.
    if (!kernel_fault || !FaultRepeats(signo)) raise(signo);
    errno = saved_errno;
    return;
  }
  if (const InfoHandler next = g_next_info[signo].load()) {
    next(signo, info, ucontext);
  } else if (const PlainHandler plain = g_next_plain[signo].load()) {
    plain(signo);
  }
  errno = saved_errno;
}

// Puts FaultFrontHandler in front of the handler that Asio installed for
// @p signo, once; the set has just added @p signo, so Asio's handler stays
// installed at least until this set lets it go, which only the executor's
// own thread does. A disposition that is not a handler (Asio did not
// install one) is left alone.
void InstallFaultFront(int signo) {
  KQ_ASSERT(IsFaultSignal(signo));
  std::lock_guard<std::mutex> lock(g_front_mutex);
  struct sigaction current;
  if (sigaction(signo, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) != 0) {
    if (current.sa_sigaction == FaultFrontHandler) return;  // already ours
    g_next_plain[signo].store(nullptr);
    g_next_info[signo].store(current.sa_sigaction);
  } else {
    if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) return;
    g_next_info[signo].store(nullptr);
    g_next_plain[signo].store(current.sa_handler);
  }
  struct sigaction front = current;  // Asio's mask and flags
  front.sa_sigaction = FaultFrontHandler;
  front.sa_flags = current.sa_flags | SA_SIGINFO;
  sigaction(signo, &front, nullptr);
}

void AddSignal(kq_signal_set& set, int signo) {
  // The throwing add() reports a refused number as std::system_error with
  // the text "add".
  set.add(signo);
  if (IsFaultSignal(signo)) InstallFaultFront(signo);
}

}  // namespace

void kq_executor::kqexecutor_context::ArmSignalWait() {
  if (!signals) return;
  kqexecutor_context* const ctx = this;
  signals->async_wait(
      kq_wait_handler([ctx](const std::error_code& error, int number) {
        KQ_ASSERT(ctx->IsLoopThread());
        if (error) {
          // Cancelled by the set's destruction, or failed: no wait is started
          // again.
          KQ_LOG_ERROR("Signal %d:%d %s", number, error.value(),
                       error.message().c_str());
          return;
        }
        ctx->running.PublishOther(kRunningSignal, nullptr,
                                  static_cast<uint32_t>(number));
        int handled = 0;
        try {
          handled = ctx->owner->OnSignal(number);
        } catch (...) {
          // The loop logs the exception; later signals are still reported.
          ctx->ArmSignalWait();
          throw;
        }
        if (handled != 0) {
          KQ_LOG_NOTICE("Signal %d occurred and processed by user", number);
          // Signals that arrived meanwhile wait in the set and complete the new
          // wait at once.
          ctx->ArmSignalWait();
          return;
        }
        KQ_LOG_NOTICE("Signal %d occurred - Quit Process", number);
        try {
          ctx->owner->Quit();
        } catch (const std::bad_weak_ptr&) {
          // No shared_ptr owns the executor, so no quit job can be posted.
          // The line above promised the process quits, and it does.
        }
        ExitProcess(number);
      }));
}

int kq_executor::kqexecutor_context::HookSignal(int signo) {
  if (!signals) {
    signals.reset(new kq_signal_set(io_ctx));
    ArmSignalWait();
  }
  // Numbers added before a refused one stay hooked. One loop for both cases,
  // so that the add and its fault handler are built once.
  const int* first = &signo;
  const int* last = first + 1;
  if (signo < 1) {
    first = std::begin(kDefaultSignals);
    last = std::end(kDefaultSignals);
  }
  for (const int* number = first; number != last; ++number) {
    AddSignal(*signals, *number);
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
