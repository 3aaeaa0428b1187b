// SPDX-License-Identifier: MIT
// The deadlock watchdog: kq_executor::SetDeadLockDebugMode() and
// OnDeadLocked(). The daemon is process-wide and some reactions end the
// process, so every case runs its body in a child process. Except where a
// case checks the real period, the check period is shortened through the
// internal test hook.
#include "kq_osal/watchdog.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kq_log/kq_log.h"
#include "kq_osal/base.h"
#include "kq_osal/executor.h"
#include "support/child_expect.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/test_executor.h"
#include "support/watchdog_child.h"
#include "watchdog/watchdog_testing.h"

namespace {

using kq::osal::DEADLOCK_ABORT_MODE_DEFAULT;
using kq::osal::DEADLOCK_ACTION_IGNORE;
using kq::osal::DEADLOCK_ACTION_REBOOT;
using kq::osal::kq_executor;
using kq_test::Block;
using kq_test::ChildResult;
using kq_test::DisableWatchdog;
using kq_test::EnableWatchdog;
using kq_test::ExpectChildPasses;
using kq_test::ExpectNoSanitizerReport;
using kq_test::kWatchdogChildDeadline;
using kq_test::kWatchdogWait;
using kq_test::Notification;
using kq_test::RunInChild;
using kq_test::Stop;
using kq_test::TestExecutor;
using kq_test::WaitForChecks;
using kq_test::WaitForMoreChecks;
using kq_test::WaitUntil;
using namespace std::chrono_literals;
namespace watchdog = kq::osal::watchdog;

constexpr unsigned int kPeriodMs = 100;

// Records the reports that OnDeadLocked() makes on the daemon thread;
// WaitForSize() waits for them with a bound.
class Reports {
 public:
  struct Report {
    int count;
    uint64_t check;  // index of the check that made the report, from 1
    int thread_id;   // the thread that called OnDeadLocked
  };

  void Record(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(Report{count, watchdog::ChecksDoneForTesting() + 1,
                              kq::osal::get_current_thread_id()});
    grown_.notify_all();
  }
  std::vector<Report> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  std::vector<int> Counts() {
    std::vector<int> counts;
    for (const Report& r : Get()) counts.push_back(r.count);
    return counts;
  }
  std::size_t Size() { return Get().size(); }
  bool WaitForSize(std::size_t n,
                   std::chrono::milliseconds timeout = kWatchdogWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return grown_.wait_for(lock, timeout,
                           [this, n] { return reports_.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable grown_;
  std::vector<Report> reports_;
};

// An executor that records its reports with the given reaction and tells
// when it has been destroyed, and on which thread.
class WatchedExecutor : public TestExecutor {
 public:
  WatchedExecutor(const char* name, Reports* reports, int action)
      : TestExecutor(name) {
    on_deadlocked = [reports, action](int count) {
      reports->Record(count);
      return action;
    };
  }
  ~WatchedExecutor() override {
    if (on_destroy) on_destroy();
  }
  std::function<void()> on_destroy;
};

// An executor that never runs its loop and so never answers: Quit() before
// Run() leaves the quit job waiting in a loop that no thread runs.
std::shared_ptr<WatchedExecutor> MakeSilent(
    const char* name, Reports* reports, int action = DEADLOCK_ACTION_IGNORE) {
  auto executor = std::make_shared<WatchedExecutor>(name, reports, action);
  executor->Quit();
  return executor;
}

int CountThreadsNamed(const std::string& name) {
  int found = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name +
                       "/comm");
    std::string comm_name;
    if (std::getline(comm, comm_name) && comm_name == name) ++found;
  }
  closedir(dir);
  return found;
}

std::string DeadLockLine(const kq_executor& executor, int result) {
  return std::string(executor.GetName()) + " (" +
         std::to_string(executor.GetThreadId()) + ") DEAD LOCK ABORT ==> " +
         std::to_string(result);
}

TEST(Watchdog, ExecutorBuiltBeforeFirstEnablingCallIsNeverWatched) {
  ExpectChildPasses(kPeriodMs, [] {
    Reports early_reports, late_reports;
    auto early = MakeSilent("early", &early_reports);
    EnableWatchdog(5);
    auto late = MakeSilent("late", &late_reports);
    KQ_CHILD_CHECK(late_reports.WaitForSize(3));
    KQ_CHILD_CHECK(early_reports.Size() == 0);
    KQ_CHILD_CHECK(watchdog::WatchedCountForTesting() == 1);
  });
}

TEST(Watchdog, StuckExecutorIsReportedFromItsSecondSilentCheckUntilItAnswers) {
  ExpectChildPasses(kPeriodMs, [] {
    EnableWatchdog(10);
    Reports reports;
    auto stuck = std::make_shared<WatchedExecutor>("stuck", &reports,
                                                   DEADLOCK_ACTION_IGNORE);
    stuck->Run();
    Notification gate;
    Block(*stuck, gate);
    KQ_CHILD_CHECK(reports.WaitForSize(2));
    const std::vector<int> counts = reports.Counts();
    KQ_CHILD_CHECK(counts[0] == 10);
    KQ_CHILD_CHECK(counts[1] == 15);
    const std::vector<Reports::Report> first = reports.Get();
    KQ_CHILD_CHECK(first[1].check == first[0].check + 1);
    KQ_CHILD_CHECK(
        kq_test::HasLog(KQ_LOG_LEVEL_ERROR, "DoCheck",
                        DeadLockLine(*stuck, DEADLOCK_ACTION_IGNORE)));

    gate.Notify();
    // The pings queued while it was stuck run before this job; their
    // acknowledgements are in the daemon's queue once it has returned.
    KQ_CHILD_CHECK(kq_test::RunOn(*stuck, [] {}));
    KQ_CHILD_CHECK(WaitForMoreChecks(2));
    const std::size_t answered = reports.Size();
    KQ_CHILD_CHECK(WaitForMoreChecks(6));
    KQ_CHILD_CHECK(reports.Size() == answered);
    Stop(*stuck);
  });
}

// --- what a silent executor runs ----------------------------------------

// A function with a name of its own, for the Invoke() case.
int StuckHandlerForTheWatchdog(const kq::osal::kq_mq_msg& msg) {
  reinterpret_cast<Notification*>(static_cast<uintptr_t>(msg.param1) |
                                  static_cast<uintptr_t>(msg.param2)
                                      << 16 << 16)
      ->WaitFor(std::chrono::seconds(30));
  return 0;
}

// The second line of a report names what the silent executor runs, and so
// do GetRunningJob() (here asked from OnDeadLocked()) and the running time
// that the daemon's checks measured: a job posted from a known site, an
// Invoke() of a named function, a timer's callback.
TEST(WatchdogRunningJob, ReportNamesTheJobItsOriginAndItsRunningTime) {
  struct Case {
    const char* name;
    // Blocks @p executor's loop on @p gate; returns the text the report must
    // hold (one of the alternatives, separated by '|').
    std::string (*block)(kq_executor& executor, Notification& gate);
  };
  const Case cases[] = {
      {"post",
       [](kq_executor& executor, Notification& gate) {
         const int line = __LINE__ + 1;
         executor.Post([&gate] { gate.WaitFor(std::chrono::seconds(30)); });
         return std::string("a job posted at ") + __FILE__ + ":" +
                std::to_string(line) + " (operator())";
       }},
      {"invoke",
       [](kq_executor& executor, Notification& gate) {
         const auto address = reinterpret_cast<uintptr_t>(&gate);
         executor.Invoke(&StuckHandlerForTheWatchdog,
                         kq::osal::kq_mq_msg{
                             0, static_cast<uint32_t>(address & 0xffffffffu),
                             static_cast<uint32_t>((address >> 16) >> 16)});
         // The symbol when the test exports it, else the module and offset.
         return std::string("a job calling StuckHandlerForTheWatchdog|") +
                "a job calling kq_osal_watchdog_test+0x";
       }},
      {"timer",
       [](kq_executor& executor, Notification& gate) {
         int line = 0;
         // Not inside a macro's arguments, whose lines the compiler gives as
         // the macro's.
         const bool started = kq_test::RunOn(executor, [&] {
           line = __LINE__ + 1;
           executor.StartTimer(
               std::chrono::milliseconds(1), kq::osal::TIMER_MODE_ONE_SHOT,
               [&gate] { gate.WaitFor(std::chrono::seconds(30)); });
         });
         KQ_CHILD_CHECK(started);
         return std::string("(1 ms, one shot) started at ") + __FILE__ + ":" +
                std::to_string(line);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectChildPasses(kPeriodMs, [&c] {
      EnableWatchdog(10);
      Reports reports;
      auto stuck = std::make_shared<WatchedExecutor>(c.name, &reports,
                                                     DEADLOCK_ACTION_IGNORE);
      kq::osal::kq_running_job asked;
      std::mutex asked_mutex;
      const auto record = stuck->on_deadlocked;
      stuck->on_deadlocked = [&, record](int count) {
        {
          std::lock_guard<std::mutex> lock(asked_mutex);
          asked = kq::osal::kq_watchdog::GetRunningJob(*stuck);
        }
        return record(count);
      };
      stuck->Run();
      Notification gate;
      const auto began = std::chrono::steady_clock::now();
      const std::string expected = c.block(*stuck, gate);
      KQ_CHILD_CHECK(reports.WaitForSize(2));
      const auto elapsed = std::chrono::steady_clock::now() - began;
      const std::string head = std::string(c.name) + " (" +
                               std::to_string(stuck->GetThreadId()) +
                               ") is running ";
      bool named = false;
      for (const kq_test::LogRecord& r : kq_test::Logs()) {
        if (r.level != KQ_LOG_LEVEL_ERROR || r.text.rfind(head, 0) != 0) {
          continue;
        }
        std::string::size_type from = 0;
        while (from <= expected.size()) {
          const std::string::size_type bar = expected.find('|', from);
          const std::string one = expected.substr(
              from, bar == std::string::npos ? std::string::npos : bar - from);
          if (r.text.find(one) != std::string::npos) named = true;
          if (bar == std::string::npos) break;
          from = bar + 1;
        }
        KQ_CHILD_CHECK(r.text.find(" for ") != std::string::npos);
      }
      KQ_CHILD_CHECK(named);
      {
        std::lock_guard<std::mutex> lock(asked_mutex);
        KQ_CHILD_CHECK(asked.known);
        KQ_CHILD_CHECK(
            asked.what.find(
                expected.substr(0, expected.find('|')).substr(0, 12)) !=
            std::string::npos);
        // Measured by the checks: at least a period short of the truth,
        // never more than it.
        KQ_CHILD_CHECK(asked.running.count() > 0);
        KQ_CHILD_CHECK(asked.running <= elapsed);
      }
      gate.Notify();
      Stop(*stuck);
    });
  }
}

// An executor whose loop has ended but that is still referenced (a member
// of a longer-lived object, say) is not stuck: with the base reaction, a
// report would end the process with its thread id.
TEST(Watchdog, ExecutorWhoseLoopEndedIsNoLongerWatched) {
  struct Case {
    const char* name;
    bool init_result;
  };
  for (const Case& c : {Case{"quitjoined", true}, Case{"initrefused", false}}) {
    SCOPED_TRACE(c.name);
    ExpectChildPasses(kPeriodMs, [&c] {
      EnableWatchdog(10);
      auto executor =
          std::make_shared<TestExecutor>(c.name, false, c.init_result);
      executor->Run();
      if (c.init_result) {
        KQ_CHILD_CHECK(WaitUntil([&] {
          return kq::osal::kq_watchdog::GetStats(*executor).pings_answered >= 1;
        }));
      }
      Stop(*executor);
      const kq::osal::kq_executor_stats stats =
          kq::osal::kq_watchdog::GetStats(*executor);
      KQ_CHILD_CHECK(!stats.watched);
      KQ_CHILD_CHECK(stats.since_last_answer_us == 0);
      KQ_CHILD_CHECK((stats.pings_answered >= 1) == c.init_result);
      // A check under way at the Join may still have posted one ping.
      KQ_CHILD_CHECK(WaitForMoreChecks(1));
      const uint64_t pings = watchdog::PingsPostedForTesting();
      // Three times the timeout's worth of checks.
      KQ_CHILD_CHECK(WaitForMoreChecks(6));
      KQ_CHILD_CHECK(watchdog::PingsPostedForTesting() == pings);
      KQ_CHILD_CHECK(kq_test::CountLogs(KQ_LOG_LEVEL_ERROR,
                                        DeadLockLine(*executor, 0)) == 0);
      KQ_CHILD_CHECK(watchdog::WatchedCountForTesting() == 1);
    });
  }
}

// Quit() ends the loop, not the thread: a thread that then hangs in
// OnThreadExit() is still watched (and, answering no ping, reported), and
// only a thread that has made its last hook call leaves the watch.
TEST(Watchdog, ThreadStuckInOnThreadExitAfterQuitIsReported) {
  ExpectChildPasses(kPeriodMs, [] {
    EnableWatchdog(10);
    Reports reports;
    auto executor = std::make_shared<WatchedExecutor>("stuckexit", &reports,
                                                      DEADLOCK_ACTION_IGNORE);
    Notification in_exit;
    Notification gate;
    executor->on_exit = [&in_exit, &gate] {
      in_exit.Notify();
      gate.WaitFor(std::chrono::seconds(30));
    };
    executor->Run();
    executor->Quit();
    KQ_CHILD_CHECK(in_exit.WaitFor(kWatchdogWait));
    KQ_CHILD_CHECK(reports.WaitForSize(1));
    KQ_CHILD_CHECK(kq::osal::kq_watchdog::GetStats(*executor).watched);
    gate.Notify();
    executor->Join();
    KQ_CHILD_CHECK(!kq::osal::kq_watchdog::GetStats(*executor).watched);
    // A check under way at the Join may still report once.
    KQ_CHILD_CHECK(WaitForMoreChecks(1));
    const std::size_t reported = reports.Size();
    KQ_CHILD_CHECK(WaitForMoreChecks(4));
    KQ_CHILD_CHECK(reports.Size() == reported);
  });
}

TEST(Watchdog, AnsweringExecutorIsNeverReported) {
  ExpectChildPasses(kPeriodMs, [] {
    // Three periods without an answer would be needed for a report, so a
    // briefly slow machine does not make the case fail.
    EnableWatchdog(15);
    Reports reports;
    auto busy = std::make_shared<WatchedExecutor>("answering", &reports,
                                                  DEADLOCK_ACTION_IGNORE);
    busy->Run();
    KQ_CHILD_CHECK(WaitForChecks(8));
    KQ_CHILD_CHECK(reports.Size() == 0);
    Stop(*busy);
  });
}

TEST(Watchdog, TimeoutOfFiveOrLessReportsEveryExecutorAtEveryCheck) {
  for (const int timeout : {5, 1, 0, -20}) {
    SCOPED_TRACE("timeout " + std::to_string(timeout));
    ExpectChildPasses(kPeriodMs, [timeout] {
      EnableWatchdog(timeout);
      Reports answering_reports, silent_reports;
      auto answering = std::make_shared<WatchedExecutor>(
          "answering", &answering_reports, DEADLOCK_ACTION_IGNORE);
      answering->Run();
      auto silent = MakeSilent("silent", &silent_reports);
      const uint64_t from = watchdog::ChecksDoneForTesting() + 3;
      KQ_CHILD_CHECK(WaitForChecks(from + 4));
      for (Reports* reports : {&answering_reports, &silent_reports}) {
        std::vector<uint64_t> checks;
        for (const Reports::Report& r : reports->Get()) {
          if (r.check >= from && r.check < from + 4) checks.push_back(r.check);
        }
        KQ_CHILD_CHECK(checks.size() == 4);
        for (std::size_t i = 0; i < checks.size(); ++i) {
          KQ_CHILD_CHECK(checks[i] == from + i);
        }
      }
      const std::vector<int> silent_counts = silent_reports.Counts();
      for (std::size_t i = 0; i < silent_counts.size(); ++i) {
        KQ_CHILD_CHECK(silent_counts[i] == 5 * static_cast<int>(i + 1));
      }
      Stop(*answering);
    });
  }
}

// The base OnDeadLocked() ends the process with the thread id as status,
// never with a status that reads as success: an id that is 0 modulo 256
// (a thread that never started has id 0) exits with the fallback status.
TEST(Watchdog, BaseOnDeadLockedExitsWithTheExecutorsThreadId) {
  struct Case {
    const char* name;
    bool started;
  };
  for (const Case& c : {Case{"stuck", true}, Case{"neverstarted", false}}) {
    SCOPED_TRACE(c.name);
    const ChildResult result = RunInChild(
        [&c] {
          watchdog::SetCheckPeriodForTesting(kPeriodMs);
          EnableWatchdog(5);
          auto executor = std::make_shared<TestExecutor>(c.name);
          Notification gate;
          if (c.started) {
            executor->Run();
            Block(*executor, gate);
          } else {
            executor->Quit();
          }
          Notification never;
          never.WaitFor(kWatchdogWait);
          _exit(99);
        },
        kWatchdogChildDeadline);
    ASSERT_TRUE(result.exited) << result.output;
    ExpectNoSanitizerReport(result);
    // The thread id as the executor's own start line logs it (no line when
    // the thread never started). Printing it from the child would race with
    // the report, which may end the child first on a slow machine.
    const std::size_t at = result.output.find("ThreadId: ");
    const int tid = at == std::string::npos
                        ? 0
                        : std::atoi(result.output.c_str() + at + 10);
    EXPECT_EQ(tid != 0, c.started) << result.output;
    EXPECT_EQ(result.exit_status, (tid & 0xff) != 0
                                      ? tid & 0xff
                                      : kq::osal::DEADLOCK_EXIT_FALLBACK_STATUS)
        << result.output;
    EXPECT_NE(result.exit_status, 0);
    EXPECT_NE(
        result.output.find(std::string(c.name) + " (" + std::to_string(tid) +
                           ") DEAD LOCK ABORT ==> 0"),
        std::string::npos)
        << result.output;
  }
}

// A fake "reboot" first on PATH, in a temporary folder of the child; the
// real command is never reachable from these cases.
class FakeReboot {
 public:
  explicit FakeReboot(int exit_status) {
    char pattern[] = "/tmp/kq_watchdog_XXXXXX";
    KQ_CHILD_CHECK(mkdtemp(pattern) != nullptr);
    dir_ = pattern;
    calls_ = dir_ + "/calls";
    const std::string script = dir_ + "/reboot";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\necho ran >> '" << calls_ << "'\nexit " << exit_status
          << "\n";
    }
    KQ_CHILD_CHECK(chmod(script.c_str(), 0755) == 0);
    const char* path = std::getenv("PATH");
    const std::string new_path = dir_ + ":" + (path ? path : "/usr/bin:/bin");
    KQ_CHILD_CHECK(setenv("PATH", new_path.c_str(), 1) == 0);
    // The shell that system() starts must find the fake, or nothing runs.
    FILE* which = popen("command -v reboot", "r");
    KQ_CHILD_CHECK(which != nullptr);
    char found[512] = {};
    KQ_CHILD_CHECK(std::fgets(found, sizeof found, which) != nullptr);
    pclose(which);
    KQ_CHILD_CHECK(std::string(found) == script + "\n");
  }
  ~FakeReboot() {
    unlink((dir_ + "/reboot").c_str());
    unlink(calls_.c_str());
    rmdir(dir_.c_str());
  }
  int Calls() const {
    std::ifstream in(calls_);
    int lines = 0;
    std::string line;
    while (std::getline(in, line)) ++lines;
    return lines;
  }

 private:
  std::string dir_;
  std::string calls_;
};

TEST(Watchdog, RebootResultRunsRebootOncePerCheck) {
  for (const int fake_status : {0, 3}) {
    SCOPED_TRACE("fake reboot exits with " + std::to_string(fake_status));
    ExpectChildPasses(kPeriodMs, [fake_status] {
      FakeReboot fake(fake_status);
      EnableWatchdog(10);
      std::mutex mutex;
      std::vector<int> calls_seen;  // reboots done when each report came
      Reports reports;
      auto stuck = std::make_shared<TestExecutor>("rebooter");
      stuck->on_deadlocked = [&](int count) {
        reports.Record(count);
        std::lock_guard<std::mutex> lock(mutex);
        calls_seen.push_back(fake.Calls());
        return DEADLOCK_ACTION_REBOOT;
      };
      stuck->Run();
      Notification gate;
      Block(*stuck, gate);
      KQ_CHILD_CHECK(reports.WaitForSize(3));
      KQ_CHILD_CHECK(WaitForMoreChecks(1));
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (std::size_t i = 0; i < 3; ++i) {
          KQ_CHILD_CHECK(calls_seen[i] == static_cast<int>(i));
        }
      }
      KQ_CHILD_CHECK(fake.Calls() == static_cast<int>(reports.Size()));
      const std::vector<int> counts = reports.Counts();
      KQ_CHILD_CHECK(counts[0] == 10 && counts[1] == 15 && counts[2] == 20);
      const std::size_t failures =
          kq_test::CountLogs(KQ_LOG_LEVEL_ERROR, "reboot failed 768");
      if (fake_status == 0) {
        KQ_CHILD_CHECK(failures == 0);
      } else {
        KQ_CHILD_CHECK(failures >= 3);
        KQ_CHILD_CHECK(kq_test::HasLog(KQ_LOG_LEVEL_ERROR, "DoCheck",
                                       "reboot failed 768"));
      }
      gate.Notify();
      Stop(*stuck);
    });
  }
}

TEST(Watchdog, DisablingStopsChecksAndEnablingResumesThem) {
  ExpectChildPasses(kPeriodMs, [] {
    EnableWatchdog(5);
    Reports watched_reports, gone_reports, unwatched_reports;
    auto watched = MakeSilent("watched", &watched_reports);
    auto gone = MakeSilent("gone", &gone_reports);
    KQ_CHILD_CHECK(watched_reports.WaitForSize(2));

    DisableWatchdog(5);
    // A check that was under way when the flag dropped may still end.
    const uint64_t checks = watchdog::ChecksDoneForTesting() + 1;
    const std::size_t reported = watched_reports.Size() + 1;
    // Built and destroyed while disabled: never watched, and no check after
    // the next enabling call may reach the destroyed one.
    auto unwatched = MakeSilent("unwatched", &unwatched_reports);
    gone.reset();
    // A check still reporting "gone" holds it until the report ends; it is
    // removed when that last reference goes.
    KQ_CHILD_CHECK(
        WaitUntil([] { return watchdog::WatchedCountForTesting() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(6 * kPeriodMs));
    KQ_CHILD_CHECK(watchdog::ChecksDoneForTesting() <= checks);
    KQ_CHILD_CHECK(watched_reports.Size() <= reported);

    EnableWatchdog(5);
    KQ_CHILD_CHECK(watched_reports.WaitForSize(reported + 3));
    KQ_CHILD_CHECK(unwatched_reports.Size() == 0);
    KQ_CHILD_CHECK(watchdog::WatchedCountForTesting() == 1);
  });
}

TEST(Watchdog, TwoEnablingCallsStartOneDaemonThread) {
  ExpectChildPasses(kPeriodMs, [] {
    DisableWatchdog(60);  // creates the daemon without a thread
    KQ_CHILD_CHECK(CountThreadsNamed("DaemonThread") == 0);
    EnableWatchdog(60);
    EnableWatchdog(30);
    KQ_CHILD_CHECK(
        WaitUntil([] { return CountThreadsNamed("DaemonThread") == 1; }));
    KQ_CHILD_CHECK(WaitForChecks(2));
    KQ_CHILD_CHECK(CountThreadsNamed("DaemonThread") == 1);
  });
}

// Dropping the last references inside OnDeadLocked(): the reported executor
// goes when the check lets go of it, the other at once, possibly while the
// same check still has to visit it. Neither may deadlock the daemon, and the
// check must not reach the destroyed one.
TEST(Watchdog, LastReferenceDroppedInsideOnDeadLockedDestroysOnDaemonThread) {
  ExpectChildPasses(kPeriodMs, [] {
    EnableWatchdog(5);
    Reports reports;
    std::mutex mutex;
    std::vector<std::shared_ptr<WatchedExecutor>> owners;
    Notification destroyed[2];
    int destroyed_on[2] = {0, 0};
    std::atomic<int> daemon_tid{0};
    for (int i = 0; i < 2; ++i) {
      auto executor = std::make_shared<WatchedExecutor>(
          i == 0 ? "first" : "second", &reports, DEADLOCK_ACTION_IGNORE);
      executor->on_deadlocked = [&](int) {
        daemon_tid.store(kq::osal::get_current_thread_id());
        std::vector<std::shared_ptr<WatchedExecutor>> dropped;
        {
          std::lock_guard<std::mutex> lock(mutex);
          dropped.swap(owners);
        }
        dropped.clear();  // outside our own lock: destruction may follow
        return DEADLOCK_ACTION_IGNORE;
      };
      executor->on_destroy = [&destroyed, &destroyed_on, i] {
        destroyed_on[i] = kq::osal::get_current_thread_id();
        destroyed[i].Notify();
      };
      executor->Quit();
      std::lock_guard<std::mutex> lock(mutex);
      owners.push_back(std::move(executor));
    }
    KQ_CHILD_CHECK(destroyed[0].WaitFor(kWatchdogWait));
    KQ_CHILD_CHECK(destroyed[1].WaitFor(kWatchdogWait));
    KQ_CHILD_CHECK(destroyed_on[0] == daemon_tid.load());
    KQ_CHILD_CHECK(destroyed_on[1] == daemon_tid.load());
    KQ_CHILD_CHECK(WaitForMoreChecks(3));
    KQ_CHILD_CHECK(watchdog::WatchedCountForTesting() == 0);
  });
}

TEST(Watchdog, ExitOnAnotherThreadEndsDaemonThreadCleanly) {
  const ChildResult result = RunInChild(
      [] {
        watchdog::SetCheckPeriodForTesting(kPeriodMs);
        EnableWatchdog(10);
        Reports reports;
        auto answering = std::make_shared<WatchedExecutor>(
            "answering", &reports, DEADLOCK_ACTION_IGNORE);
        answering->Run();
        // Pings wait forever in this one's loop.
        auto silent = MakeSilent("silent", &reports);
        KQ_CHILD_CHECK(WaitForChecks(3));
        Stop(*answering);
        answering.reset();
        silent.reset();
        std::exit(7);  // the daemon goes with the static objects
      },
      kWatchdogChildDeadline);
  EXPECT_TRUE(result.exited) << result.output;
  EXPECT_EQ(result.exit_status, 7) << result.output;
  ExpectNoSanitizerReport(result);
}

TEST(Watchdog, FailingDaemonJobDoesNotMakeChecksRunBackToBack) {
  ExpectChildPasses(kPeriodMs, [] {
    EnableWatchdog(60);
    KQ_CHILD_CHECK(WaitForChecks(1));
    // The throw leaves the loop while the period wait is pending; the daemon
    // arms a new one, and the replaced wait completes as cancelled.
    watchdog::ThrowOnDaemonThreadForTesting("job failed");
    KQ_CHILD_CHECK(kq_test::WaitForLogText("DebugProc exception job failed"));
    KQ_CHILD_CHECK(kq_test::HasLog(KQ_LOG_LEVEL_ERROR, "ThreadProc",
                                   "DebugProc exception job failed"));
    const uint64_t before = watchdog::ChecksDoneForTesting();
    std::this_thread::sleep_for(std::chrono::milliseconds(8 * kPeriodMs));
    const uint64_t ran = watchdog::ChecksDoneForTesting() - before;
    KQ_CHILD_CHECK(ran >= 2);   // checks go on...
    KQ_CHILD_CHECK(ran <= 12);  // ...one per period, not back to back
  });
}

TEST(Watchdog, ThrowingOnDeadLockedIsLoggedAndChecksGoOn) {
  ExpectChildPasses(kPeriodMs, [] {
    EnableWatchdog(5);
    Reports reports;
    auto silent = std::make_shared<TestExecutor>("thrower");
    silent->on_deadlocked = [&reports](int count) -> int {
      reports.Record(count);
      throw std::runtime_error("hook failed");
    };
    silent->Quit();
    KQ_CHILD_CHECK(reports.WaitForSize(3));
    KQ_CHILD_CHECK(kq_test::CountLogs(KQ_LOG_LEVEL_ERROR,
                                      "DebugProc exception hook failed") >= 2);
    // The lost checks still raised the counter before the hook threw.
    const std::vector<int> counts = reports.Counts();
    KQ_CHILD_CHECK(counts[0] == 5 && counts[1] == 10 && counts[2] == 15);
  });
}

// Every executor of this case lives in one buffer, so the second one is
// built at the address of the first. The buffer is handed back (@p on_free)
// only once the executor's destruction has ended, on whichever thread let go
// of it last.
template <class T>
struct ArenaAllocator {
  using value_type = T;
  ArenaAllocator(void* arena_start, std::size_t arena_size,
                 Notification* on_free)
      : arena(arena_start), size(arena_size), freed(on_free) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other)  // NOLINT: rebinding
      : arena(other.arena), size(other.size), freed(other.freed) {}
  T* allocate(std::size_t n) {
    KQ_CHILD_CHECK(n * sizeof(T) <= size);
    return static_cast<T*>(arena);
  }
  void deallocate(T*, std::size_t) { freed->Notify(); }
  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const {
    return arena == other.arena;
  }
  template <class U>
  bool operator!=(const ArenaAllocator<U>& other) const {
    return arena != other.arena;
  }
  void* arena;
  std::size_t size;
  Notification* freed;
};

TEST(Watchdog, RemovedExecutorsCountDoesNotCarryOverToSameAddress) {
  ExpectChildPasses(kPeriodMs, [] {
    alignas(64) static unsigned char arena[16384];
    Notification first_gone, second_gone;
    const ArenaAllocator<WatchedExecutor> first_alloc(arena, sizeof arena,
                                                      &first_gone);
    const ArenaAllocator<WatchedExecutor> second_alloc(arena, sizeof arena,
                                                       &second_gone);
    EnableWatchdog(10);
    Reports first_reports, second_reports;
    auto first = std::allocate_shared<WatchedExecutor>(
        first_alloc, "first", &first_reports, DEADLOCK_ACTION_IGNORE);
    first->Quit();
    KQ_CHILD_CHECK(first_reports.WaitForSize(2));  // its count is 15 by now
    WatchedExecutor* const address = first.get();
    // The daemon may still hold the executor while it reports, and then
    // destroys it on its own thread: the second one is built only once the
    // first has left the registry and its memory.
    first.reset();
    KQ_CHILD_CHECK(first_gone.WaitFor(kWatchdogWait));

    auto second = std::allocate_shared<WatchedExecutor>(
        second_alloc, "second", &second_reports, DEADLOCK_ACTION_IGNORE);
    KQ_CHILD_CHECK(second.get() == address);
    second->Quit();
    KQ_CHILD_CHECK(second_reports.WaitForSize(1));
    KQ_CHILD_CHECK(second_reports.Counts()[0] == 10);
    second.reset();
    // Likewise before its reports and notification go out of scope.
    KQ_CHILD_CHECK(second_gone.WaitFor(kWatchdogWait));
  });
}

TEST(Watchdog, RealPeriodIsFiveSeconds) {
  // 0 keeps the real period.
  ExpectChildPasses(0, [] {
    Reports reports;
    const auto start = std::chrono::steady_clock::now();
    EnableWatchdog(5);
    auto silent = MakeSilent("slow", &reports);
    KQ_CHILD_CHECK(reports.WaitForSize(1, 20s));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    KQ_CHILD_CHECK(elapsed >= 4500ms);
    KQ_CHILD_CHECK(watchdog::ChecksDoneForTesting() <= 2);
  });
}

// Executors are built, run, quit, joined and destroyed on several threads
// while the daemon checks every few milliseconds with a timeout that reports
// every fully built executor at every check, and the watchdog is switched
// off and on. The reports touch the derived part, which the derived
// destructor clears, so a check that reached an executor under destruction
// shows under the sanitizers. The child ends through exit(), so the daemon
// is destroyed and the leak check runs.
class StressExecutor : public TestExecutor {
 public:
  explicit StressExecutor(std::atomic<int>* reports)
      : TestExecutor("stress"), notes_(8, 'x') {
    on_deadlocked = [this, reports](int) {
      notes_.push_back('r');
      reports->fetch_add(1);
      return DEADLOCK_ACTION_IGNORE;
    };
  }
  ~StressExecutor() override { notes_.clear(); }

 private:
  std::string notes_;  // touched by the daemon thread while it reports
};

TEST(WatchdogConcurrency, ExecutorsComeAndGoWhileChecksRun) {
  const ChildResult result = RunInChild(
      [] {
        kq_test::SetLogEcho(false);
        watchdog::SetCheckPeriodForTesting(2);
        EnableWatchdog(5);
        std::atomic<int> reports{0};
        std::atomic<bool> done{false};
        constexpr int kThreads = 4;
        constexpr int kCycles = 400;
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; ++t) {
          workers.emplace_back([t, &reports] {
            for (int i = 0; i < kCycles; ++i) {
              auto executor = std::make_shared<StressExecutor>(&reports);
              switch ((i + t) % 3) {
                case 0:  // runs and answers
                  executor->Run();
                  KQ_CHILD_CHECK(kq_test::RunOn(*executor, [] {}));
                  Stop(*executor);
                  break;
                case 1:  // runs, busy for a few periods, then quits
                  executor->Run();
                  KQ_CHILD_CHECK(kq_test::RunOn(*executor, [] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(4));
                  }));
                  Stop(*executor);
                  break;
                default:  // never runs
                  executor->Quit();
                  std::this_thread::sleep_for(std::chrono::milliseconds(3));
                  break;
              }
              if (i % 16 == 0) kq_test::ClearLogs();
            }
          });
        }
        std::thread toggler([&done] {
          bool on = true;
          while (!done.load()) {
            on = !on;
            kq_executor::SetDeadLockDebugMode(on, DEADLOCK_ABORT_MODE_DEFAULT,
                                              5);
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
          }
          EnableWatchdog(5);
        });
        for (std::thread& worker : workers) worker.join();
        done.store(true);
        toggler.join();
        KQ_CHILD_CHECK(reports.load() > 0);
        // A report still under way holds its executor until it ends.
        KQ_CHILD_CHECK(
            WaitUntil([] { return watchdog::WatchedCountForTesting() == 0; }));
        std::exit(0);
      },
      std::chrono::seconds(100));
  kq_test::ExpectExitStatus(result, 0);
  ExpectNoSanitizerReport(result);
}

}  // namespace
