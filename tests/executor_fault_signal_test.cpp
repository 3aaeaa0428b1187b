// SPDX-License-Identifier: MIT
// Hooked fault signals: a fault or a trap that the kernel raises for an
// instruction, a system call that a seccomp filter refuses, or abort(), ends
// the process by its signal (default action) whatever executor hooked it,
// while the same number sent with kill() still takes the OnSignal() path.
// Each case runs in a forked child without core files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include "kq_osal/executor.h"
#include "support/child_expect.h"
#include "support/child_process.h"
#include "support/test_executor.h"

namespace {

using std::chrono::seconds;

// The faults themselves: compiled without sanitizer checks, so that the
// instruction really faults instead of a sanitizer reporting it first.
#define KQ_TEST_NO_SANITIZE               \
  __attribute__((no_sanitize("address"))) \
  __attribute__((no_sanitize("undefined")))

KQ_TEST_NO_SANITIZE __attribute__((noinline)) void NullWrite() {
  volatile int* volatile null_pointer = nullptr;
  *null_pointer = 1;
}

// An instruction that every revision of the architecture leaves undefined
// (SIGILL); null where the test knows none.
#if defined(__x86_64__) || defined(__i386__)
KQ_TEST_NO_SANITIZE __attribute__((noinline)) void UndefinedInstruction() {
  __asm__ volatile("ud2");
}
#elif defined(__aarch64__) || defined(__arm__)
KQ_TEST_NO_SANITIZE __attribute__((noinline)) void UndefinedInstruction() {
  __asm__ volatile("udf #0");
}
#else
constexpr void (*UndefinedInstruction)() = nullptr;
#endif

// A breakpoint instruction (SIGTRAP); null where the test knows none.
#if defined(__x86_64__) || defined(__i386__)
KQ_TEST_NO_SANITIZE __attribute__((noinline)) void Breakpoint() {
  __asm__ volatile("int3");
}
#elif defined(__aarch64__)
KQ_TEST_NO_SANITIZE __attribute__((noinline)) void Breakpoint() {
  __asm__ volatile("brk #0");
}
#elif defined(__arm__)
KQ_TEST_NO_SANITIZE __attribute__((noinline)) void Breakpoint() {
  __asm__ volatile("bkpt #0");
}
#else
constexpr void (*Breakpoint)() = nullptr;
#endif

// What the compiler emits for a trap: an undefined instruction on x86 and
// 32-bit ARM (SIGILL), a breakpoint on aarch64 (SIGTRAP).
KQ_TEST_NO_SANITIZE __attribute__((noinline)) void Trap() { __builtin_trap(); }

// A page mapped beyond the end of an empty file: touching it is SIGBUS.
KQ_TEST_NO_SANITIZE __attribute__((noinline)) void BusError() {
  char path[] = "/tmp/kq_osal_sigbus_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return;
  unlink(path);
  void* const page =
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (page == MAP_FAILED) return;
  *static_cast<volatile char*>(page) = 1;
}

#if defined(__x86_64__) || defined(__i386__)
// Integer division by zero traps on x86 only (ARM returns 0).
KQ_TEST_NO_SANITIZE __attribute__((noinline)) void DivideByZero() {
  volatile int dividend = 7;  // a constant 1 would let the compiler skip idiv
  volatile int zero = 0;
  volatile int quotient = dividend / zero;
  (void)quotient;
}
#endif

// A system call that the seccomp filter of RefuseGetppid() refuses.
void RefusedSystemCall() { syscall(SYS_getppid); }

void Abort() { abort(); }

void NoCoreFiles() {
  const struct rlimit none = {0, 0};
  KQ_CHILD_CHECK(setrlimit(RLIMIT_CORE, &none) == 0);
}

// Whether SIGSYS can be delivered at all: valgrind (3.19) stops with an
// assertion of its own signal handling on any SIGSYS, sent or raised.
bool SigsysCanBeDelivered() {
#if defined(RUNNING_ON_VALGRIND)
  return RUNNING_ON_VALGRIND == 0;
#else
  return true;
#endif
}

// Makes getppid() a system call that the kernel refuses with SIGSYS
// (SECCOMP_RET_TRAP) in this thread and the threads that it starts later;
// false where seccomp filters are not available (qemu's user mode, which
// runs the test binaries of other architectures, refuses them) or SIGSYS
// cannot be delivered.
bool RefuseGetppid() {
  if (!SigsysCanBeDelivered()) return false;
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getppid, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {};
  program.len = static_cast<unsigned short>(std::size(filter));
  program.filter = filter;
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The exit status of a child whose case this system cannot set up.
constexpr int kUnavailable = 77;

// The signal that Trap() raises here, asked of the system: a child with
// the default actions traps, and its end names the signal.
int TrapSignal() {
  static const int signo = [] {
    const kq_test::ChildResult result = kq_test::RunInChild(
        [] {
          NoCoreFiles();
          Trap();
        },
        seconds(20));
    return result.signaled ? result.signal : 0;
  }();
  return signo;
}

struct FaultCase {
  const char* what;
  std::vector<int> hooked;  // empty: the default list
  bool (*prepare)();        // null, or false when the case cannot be set up
  void (*fault)();          // null where the architecture has none
  int signo;
  const char* line;  // the fault handler's line on standard error
};

std::vector<FaultCase> Faults() {
  const int trap = TrapSignal();
  const char* const trap_line =
      trap == SIGTRAP
          ? "kq_osal: SIGTRAP from a trap, ending the process by it"
          : "kq_osal: SIGILL from a fault, ending the process by it";
  std::vector<FaultCase> faults = {
    {"null write",
     {},
     nullptr,
     NullWrite,
     SIGSEGV,
     "kq_osal: SIGSEGV from a fault, ending the process by it"},
    {"undefined instruction",
     {},
     nullptr,
     UndefinedInstruction,
     SIGILL,
     "kq_osal: SIGILL from a fault, ending the process by it"},
    // The trap's signal is hooked on its own: SIGTRAP is not in the
    // default list.
    {"__builtin_trap()", {trap}, nullptr, Trap, trap, trap_line},
    {"breakpoint",
     {SIGTRAP},
     nullptr,
     Breakpoint,
     SIGTRAP,
     "kq_osal: SIGTRAP from a trap, ending the process by it"},
    {"refused system call",
     {SIGSYS},
     RefuseGetppid,
     RefusedSystemCall,
     SIGSYS,
     "kq_osal: SIGSYS from a refused system call, ending the process by "
     "it"},
    {"abort()",
     {},
     nullptr,
     Abort,
     SIGABRT,
     "kq_osal: SIGABRT from abort(), ending the process by it"},
    {"bus error",
     {SIGBUS},
     nullptr,
     BusError,
     SIGBUS,
     "kq_osal: SIGBUS from a fault, ending the process by it"},
#if defined(__x86_64__) || defined(__i386__)
    {"division by zero",
     {},
     nullptr,
     DivideByZero,
     SIGFPE,
     "kq_osal: SIGFPE from a fault, ending the process by it"},
#endif
  };
  return faults;
}

enum class Where { kOwnThread, kOtherThread };

// Hooks the signals on an executor, then faults on its own thread (in a
// job) or on a plain thread of the process.
void FaultInChild(const FaultCase& c, Where where) {
  NoCoreFiles();
  // Before any thread starts, so that every thread has the filter.
  if (c.prepare != nullptr && !c.prepare()) _exit(kUnavailable);
  auto executor = std::make_shared<kq_test::TestExecutor>("faulty");
  executor->on_signal = [](int) { return 1; };  // "handles" everything
  executor->HookSignal(c.hooked);
  executor->Run();
  if (where == Where::kOwnThread) {
    kq_test::RunOn(
        *executor, [&c] { c.fault(); }, seconds(10));
  } else {
    std::thread plain(c.fault);
    plain.join();
  }
  KQ_CHILD_CHECK(!"the fault should have ended the process");
}

// Runs every case of Faults() that this machine has, faulting @p where.
void ExpectEachFaultEndsTheProcess(Where where) {
  ASSERT_NE(TrapSignal(), 0) << "__builtin_trap() did not end a child";
  for (const FaultCase& c : Faults()) {
    SCOPED_TRACE(c.what);
    if (c.fault == nullptr) continue;  // no such instruction here
    const kq_test::ChildResult result = kq_test::RunInChild(
        [&c, where] { FaultInChild(c, where); }, seconds(20));
    if (result.exited && result.exit_status == kUnavailable) {
      std::printf("[ note     ] %s: not available here\n", c.what);
      continue;
    }
    kq_test::ExpectEndedBySignal(result, c.signo);
    EXPECT_EQ(result.output.find("occurred"), std::string::npos)
        << result.output;
    // The fixed line of the library's fault handler, not a report of a hook.
    EXPECT_NE(result.output.find(c.line), std::string::npos) << result.output;
  }
}

TEST(SignalFault, FaultOnTheHookingExecutorsThreadEndsTheProcessByIt) {
  ExpectEachFaultEndsTheProcess(Where::kOwnThread);
}

TEST(SignalFault, FaultOnAnotherThreadEndsTheProcessByIt) {
  ExpectEachFaultEndsTheProcess(Where::kOtherThread);
}

// The same numbers sent with kill() are not faults: OnSignal() decides, and
// the base behaviour logs the level 400 line and exits with the number.
TEST(SignalFault, FaultNumberSentWithKillTakesTheOnSignalPath) {
  for (const int signo : {SIGSEGV, SIGABRT, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) {
    SCOPED_TRACE(signo);
    if (signo == SIGSYS && !SigsysCanBeDelivered()) continue;
    const kq_test::ChildResult result = kq_test::RunInChild(
        [signo] {
          NoCoreFiles();
          auto executor = std::make_shared<kq_test::TestExecutor>("killed");
          executor->HookSignal();
          executor->HookSignal({SIGTRAP, SIGSYS});
          executor->Run();
          kill(getpid(), signo);
          kq_test::AwaitTheEnd(seconds(10), "the process should have exited");
        },
        seconds(20));
    kq_test::ExpectExitStatus(result, signo);
    EXPECT_NE(result.output.find("Signal " + std::to_string(signo) +
                                 " occurred - Quit Process"),
              std::string::npos)
        << result.output;
  }
}

// A handled kill() leaves the fault handling in place: a later real fault
// still ends the process by its signal.
TEST(SignalFault, HandledKillThenRealFaultStillEndsTheProcess) {
  const kq_test::ChildResult result = kq_test::RunInChild(
      [] {
        NoCoreFiles();
        auto executor = std::make_shared<kq_test::TestExecutor>("survivor");
        kq_test::Notification handled;
        executor->on_signal = [&](int) {
          handled.Notify();
          return 1;
        };
        executor->HookSignal(SIGSEGV);
        executor->Run();
        kill(getpid(), SIGSEGV);
        KQ_CHILD_CHECK(handled.WaitFor(seconds(10)));
        kq_test::RunOn(*executor, NullWrite, seconds(10));
        KQ_CHILD_CHECK(!"the fault should have ended the process");
      },
      seconds(20));
  kq_test::ExpectEndedBySignal(result, SIGSEGV);
  EXPECT_NE(result.output.find("Signal 11 occurred and processed by user"),
            std::string::npos)
      << result.output;
}

}  // namespace
