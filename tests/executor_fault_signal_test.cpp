// SPDX-License-Identifier: MIT
// Hooked fault signals: a fault that the kernel raises for an instruction,
// or abort(), ends the process by its signal (default action) whatever
// executor hooked it, while the same number sent with kill() still takes the
// OnSignal() path. Each case runs in a forked child without core files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

KQ_TEST_NO_SANITIZE __attribute__((noinline)) void IllegalInstruction() {
  __builtin_trap();
}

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

void Abort() { abort(); }

void NoCoreFiles() {
  const struct rlimit none = {0, 0};
  KQ_CHILD_CHECK(setrlimit(RLIMIT_CORE, &none) == 0);
}

struct FaultCase {
  const char* what;
  std::vector<int> hooked;  // empty: the default list
  void (*fault)();
  int signo;
};

const FaultCase kFaults[] = {
    {"null write", {}, NullWrite, SIGSEGV},
    {"illegal instruction", {}, IllegalInstruction, SIGILL},
    {"abort()", {}, Abort, SIGABRT},
    {"bus error", {SIGBUS}, BusError, SIGBUS},
#if defined(__x86_64__) || defined(__i386__)
    {"division by zero", {}, DivideByZero, SIGFPE},
#endif
};

enum class Where { kOwnThread, kOtherThread };

// Hooks the signals on an executor, then faults on its own thread (in a
// job) or on a plain thread of the process.
void FaultInChild(const FaultCase& c, Where where) {
  NoCoreFiles();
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

void ExpectEndedBy(const kq_test::ChildResult& result, int signo) {
  kq_test::ExpectEndedBySignal(result, signo);
  EXPECT_EQ(result.output.find("occurred"), std::string::npos) << result.output;
  // The fixed line of the library's fault handler, not a report of a hook.
  EXPECT_NE(result.output.find("kq_osal: SIG"), std::string::npos)
      << result.output;
}

TEST(SignalFault, FaultOnTheHookingExecutorsThreadEndsTheProcessByIt) {
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(c.what);
    ExpectEndedBy(
        kq_test::RunInChild([&c] { FaultInChild(c, Where::kOwnThread); },
                            seconds(20)),
        c.signo);
  }
}

TEST(SignalFault, FaultOnAnotherThreadEndsTheProcessByIt) {
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(c.what);
    ExpectEndedBy(
        kq_test::RunInChild([&c] { FaultInChild(c, Where::kOtherThread); },
                            seconds(20)),
        c.signo);
  }
}

// The same numbers sent with kill() are not faults: OnSignal() decides, and
// the base behaviour logs the level 400 line and exits with the number.
TEST(SignalFault, FaultNumberSentWithKillTakesTheOnSignalPath) {
  for (const int signo : {SIGSEGV, SIGABRT, SIGILL, SIGFPE}) {
    SCOPED_TRACE(signo);
    const kq_test::ChildResult result = kq_test::RunInChild(
        [signo] {
          NoCoreFiles();
          auto executor = std::make_shared<kq_test::TestExecutor>("killed");
          executor->HookSignal();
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
