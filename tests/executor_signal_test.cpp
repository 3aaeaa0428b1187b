// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "kq_log/kq_log.h"
#include "kq_osal/executor.h"
#include "support/child_expect.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/test_executor.h"

// Every case hooks process signals, so each body runs in a forked child and
// signals only that child (raise()).
namespace {

using std::chrono::seconds;

constexpr int kNotice = KQ_LOG_LEVEL_NOTICE;
const std::set<int> kDefaultList = {SIGABRT, SIGFPE,  SIGILL,
                                    SIGINT,  SIGSEGV, SIGTERM};

using Dispositions = std::vector<void (*)(int)>;

Dispositions CurrentDispositions() {
  Dispositions result(NSIG, SIG_DFL);
  for (int signo = 1; signo < NSIG; ++signo) {
    struct sigaction action;
    if (sigaction(signo, nullptr, &action) == 0) {
      result[signo] = action.sa_handler;
    }
  }
  return result;
}

// Numbers whose disposition changed since @p before.
std::set<int> ChangedSince(const Dispositions& before) {
  const Dispositions now = CurrentDispositions();
  std::set<int> changed;
  for (int signo = 1; signo < NSIG; ++signo) {
    if (now[signo] != before[signo]) changed.insert(signo);
  }
  return changed;
}

std::string Describe(const std::set<int>& numbers) {
  std::string text;
  for (int n : numbers) text += std::to_string(n) + " ";
  return text;
}

void ExpectCleanExit(const kq_test::ChildResult& result) {
  kq_test::ExpectExitStatus(result, 0);
}

bool Contains(const std::string& output, const std::string& text) {
  return output.find(text) != std::string::npos;
}

void QuitAndJoin(kq::osal::kq_executor& executor) {
  executor.Quit();
  executor.Join();
}

TEST(Signal, DefaultListHooksExactlyTheSixFatalSignals) {
  struct Case {
    const char* what;
    void (*hook)(const kq::osal::kq_executor&);
  } const cases[] = {
      {"HookSignal()", [](const kq::osal::kq_executor& e) { e.HookSignal(); }},
      {"HookSignal(-1)",
       [](const kq::osal::kq_executor& e) { e.HookSignal(-1); }},
      {"HookSignal({})",
       [](const kq::osal::kq_executor& e) {
         e.HookSignal(std::vector<int>{});
       }},
      {"HookSignal({0})",
       [](const kq::osal::kq_executor& e) {
         e.HookSignal(std::vector<int>{0});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const kq_test::ChildResult result = kq_test::RunInChild(
        [&c] {
          const Dispositions before = CurrentDispositions();
          auto executor =
              std::make_shared<kq_test::TestExecutor>("sig_default");
          KQ_CHILD_CHECK(ChangedSince(before).empty());
          c.hook(*executor);
          const std::set<int> hooked = ChangedSince(before);
          if (hooked != kDefaultList) {
            fprintf(stderr, "hooked: %s\n", Describe(hooked).c_str());
          }
          KQ_CHILD_CHECK(hooked == kDefaultList);
          executor->Quit();
        },
        seconds(20));
    ExpectCleanExit(result);
  }
}

TEST(Signal, ListHooksOnlyItsNumbersAndLaterCallsAddToTheSameSet) {
  const kq_test::ChildResult result = kq_test::RunInChild(
      [] {
        const Dispositions before = CurrentDispositions();
        auto executor = std::make_shared<kq_test::TestExecutor>("sig_list");
        kq_test::Notification reported;
        std::atomic<int> reported_signo{0};
        executor->on_signal = [&](int signo) {
          reported_signo = signo;
          reported.Notify();
          return 1;
        };
        executor->HookSignal(std::vector<int>{SIGINT, SIGTERM});
        KQ_CHILD_CHECK(ChangedSince(before) ==
                       std::set<int>({SIGINT, SIGTERM}));
        executor->HookSignal(SIGUSR1);
        KQ_CHILD_CHECK(ChangedSince(before) ==
                       std::set<int>({SIGINT, SIGUSR1, SIGTERM}));

        // The number added later reaches the set's one wait.
        executor->Run();
        raise(SIGUSR1);
        KQ_CHILD_CHECK(reported.WaitFor(seconds(10)));
        KQ_CHILD_CHECK(reported_signo.load() == SIGUSR1);
        QuitAndJoin(*executor);
      },
      seconds(20));
  ExpectCleanExit(result);
  EXPECT_TRUE(Contains(result.output, "[log 400] operator():"))
      << result.output;
  EXPECT_TRUE(
      Contains(result.output, "Signal 10 occurred and processed by user"))
      << result.output;
}

// With the base OnSignal() the process quits with the signal number, after
// the level 400 line; the quit job posted on the way never gets to run.
TEST(Signal, UnhandledSignalEndsProcessWithItsNumber) {
  struct Case {
    int hook;  // passed to HookSignal()
    int signo;
  } const cases[] = {{SIGTERM, SIGTERM}, {0, SIGINT}, {0, SIGABRT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signo);
    const kq_test::ChildResult result = kq_test::RunInChild(
        [&c] {
          auto executor = std::make_shared<kq_test::TestExecutor>("sig_quit");
          executor->HookSignal(c.hook);
          executor->Run();
          // Sent with kill() as from outside: SIGABRT raised by a thread of
          // the process itself is abort(), which ends the process by it.
          kill(getpid(), c.signo);
          kq_test::AwaitTheEnd(seconds(10), "the process should have exited");
        },
        seconds(20));
    kq_test::ExpectExitStatus(result, c.signo);
    EXPECT_TRUE(Contains(result.output, "[log 400] operator():"))
        << result.output;
    EXPECT_TRUE(Contains(result.output, "Signal " + std::to_string(c.signo) +
                                            " occurred - Quit Process"))
        << result.output;
  }
}

// An executor that no shared_ptr owns cannot post its quit job; the process
// still ends as the log line says instead of running on.
TEST(Signal, UnhandledSignalEndsProcessEvenWithoutSharedOwner) {
  const kq_test::ChildResult result = kq_test::RunInChild(
      [] {
        // Never freed: the process ends on the executor's own thread.
        auto* executor = new kq_test::TestExecutor("sig_unowned");
        executor->HookSignal(SIGTERM);
        executor->Run();
        raise(SIGTERM);
        kq_test::AwaitTheEnd(seconds(10), "the process should have exited");
      },
      seconds(20));
  EXPECT_TRUE(result.exited) << result.output;
  EXPECT_EQ(result.exit_status, SIGTERM) << result.output;
}

// Every delivered hooked signal reaches OnSignal() once, in order, also
// repeats of one number sent back to back (the second arrives while the
// first is being reported).
TEST(Signal, EveryHandledSignalReachesOnSignalInOrder) {
  const kq_test::ChildResult result = kq_test::RunInChild(
      [] {
        auto executor = std::make_shared<kq_test::TestExecutor>("sig_every");
        std::vector<int> reported;  // executor's thread only
        kq_test::Counter reports;
        executor->on_signal = [&](int signo) {
          reported.push_back(signo);
          reports.Add();
          return 1;
        };
        executor->on_init = [&] {
          executor->HookSignal(std::vector<int>{SIGINT, SIGHUP});
        };
        executor->Run();
        KQ_CHILD_CHECK(kq_test::RunOn(*executor, [] {}));  // hooked by now
        raise(SIGINT);
        raise(SIGINT);
        KQ_CHILD_CHECK(reports.WaitFor(2));
        raise(SIGHUP);
        KQ_CHILD_CHECK(reports.WaitFor(3));
        KQ_CHILD_CHECK(kq_test::RunOn(*executor, [] {}));  // lines written
        KQ_CHILD_CHECK(reported == std::vector<int>({SIGINT, SIGINT, SIGHUP}));
        KQ_CHILD_CHECK(
            kq_test::CountLogs(kNotice,
                               "Signal 2 occurred and processed by user") == 2);
        KQ_CHILD_CHECK(kq_test::HasLog(
            kNotice, "operator()", "Signal 1 occurred and processed by user"));
        QuitAndJoin(*executor);
      },
      seconds(20));
  ExpectCleanExit(result);
}

// A daemon that handled a reload can still be stopped: SIGHUP handled, then
// SIGTERM left unhandled ends the process with status 15.
TEST(Signal, HandledSignalThenUnhandledOneEndsTheProcess) {
  const kq_test::ChildResult result = kq_test::RunInChild(
      [] {
        auto executor = std::make_shared<kq_test::TestExecutor>("sig_daemon");
        kq_test::Notification reloaded;
        executor->on_signal = [&](int signo) {
          if (signo != SIGHUP) return 0;
          reloaded.Notify();
          return 1;
        };
        executor->HookSignal(std::vector<int>{SIGHUP, SIGTERM});
        executor->Run();
        raise(SIGHUP);
        KQ_CHILD_CHECK(reloaded.WaitFor(seconds(10)));
        raise(SIGTERM);
        kq_test::AwaitTheEnd(seconds(10),
                             "SIGTERM should have ended the process");
      },
      seconds(20));
  kq_test::ExpectExitStatus(result, SIGTERM);
  EXPECT_TRUE(
      Contains(result.output, "Signal 1 occurred and processed by user"))
      << result.output;
  EXPECT_TRUE(Contains(result.output, "Signal 15 occurred - Quit Process"))
      << result.output;
}

// An OnSignal() that throws (any type) is logged by the loop, and the next
// signal is still reported.
TEST(Signal, ThrowingOnSignalIsLoggedAndLaterSignalsStillArrive) {
  const kq_test::ChildResult result = kq_test::RunInChild(
      [] {
        auto executor = std::make_shared<kq_test::TestExecutor>("sig_throw");
        kq_test::Counter calls;
        executor->on_signal = [&](int) {
          calls.Add();
          if (calls.Value() == 1) throw 42;
          return 1;
        };
        executor->HookSignal(SIGUSR1);
        executor->Run();
        raise(SIGUSR1);
        KQ_CHILD_CHECK(calls.WaitFor(1));
        raise(SIGUSR1);
        KQ_CHILD_CHECK(calls.WaitFor(2));
        KQ_CHILD_CHECK(kq_test::RunOn(*executor, [] {}));
        KQ_CHILD_CHECK(kq_test::HasLog(KQ_LOG_LEVEL_ERROR, "ThreadProc",
                                       "thread exception unknown exception"));
        KQ_CHILD_CHECK(
            kq_test::CountLogs(
                kNotice, "Signal 10 occurred and processed by user") == 1);
        QuitAndJoin(*executor);
      },
      seconds(20));
  ExpectCleanExit(result);
}

TEST(Signal, RefusedNumberRaisesSystemErrorNamedAdd) {
  struct Case {
    std::vector<int> numbers;
    std::set<int> hooked;  // what stays hooked after the refusal
  } const cases[] = {
      {{SIGKILL}, {}},
      {{SIGSTOP}, {}},
      {{NSIG + 1}, {}},
      {{SIGTERM, SIGKILL, SIGINT}, {SIGTERM}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(std::set<int>(c.numbers.begin(), c.numbers.end())));
    const kq_test::ChildResult result = kq_test::RunInChild(
        [&c] {
          const Dispositions before = CurrentDispositions();
          auto executor =
              std::make_shared<kq_test::TestExecutor>("sig_refused");
          bool raised = false;
          try {
            executor->HookSignal(c.numbers);
          } catch (const std::system_error& e) {
            raised = std::string(e.what()).rfind("add", 0) == 0;
            if (!raised) fprintf(stderr, "what(): %s\n", e.what());
          }
          KQ_CHILD_CHECK(raised);
          KQ_CHILD_CHECK(ChangedSince(before) == c.hooked);
          executor->Quit();
        },
        seconds(20));
    ExpectCleanExit(result);
  }
}

TEST(Signal, QuitReleasesHookedSignalsToTheirDefaultAction) {
  const kq_test::ChildResult result = kq_test::RunInChild(
      [] {
        auto executor = std::make_shared<kq_test::TestExecutor>("sig_release");
        executor->HookSignal();
        executor->Run();
        QuitAndJoin(*executor);
        const Dispositions now = CurrentDispositions();
        for (int signo : kDefaultList) KQ_CHILD_CHECK(now[signo] == SIG_DFL);
        raise(SIGTERM);  // acts by default: the child ends by the signal
        KQ_CHILD_CHECK(!"SIGTERM should have ended the process");
      },
      seconds(20));
  kq_test::ExpectEndedBySignal(result, SIGTERM);
  EXPECT_FALSE(Contains(result.output, "occurred")) << result.output;
}

}  // namespace
