// SPDX-License-Identifier: MIT
#include "kq_osal/executor.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kq_log/kq_log.h"
#include "kq_osal/async_process.h"
#include "kq_osal/invokable.h"
#include "support/child_expect.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/test_executor.h"
#include "support/tracked_executor.h"

using kq::osal::get_current_thread_id;
using kq::osal::kq_executor;
using kq::osal::kq_mq_msg;
using kq_test::Counter;
using kq_test::Notification;
using kq_test::TestExecutor;

namespace {

constexpr int kError = KQ_LOG_LEVEL_ERROR;
constexpr int kNotice = KQ_LOG_LEVEL_NOTICE;

std::string StartLine(const std::string& name, int tid) {
  return "Threadname: " + name + ", ThreadId: " + std::to_string(tid) +
         " started";
}
std::string EndLine(const std::string& name, int tid) {
  return "Threadname: " + name + ", ThreadId: " + std::to_string(tid) +
         " edned";
}

// Waits (bounded) for an end line, of the thread named @p name when one is
// given: the thread has ended, also where OnThreadExit() is not called.
bool WaitForEndLine(const std::string& name = "") {
  return kq_test::WaitForLog(
      [&name](const kq_test::LogRecord& r) {
        return r.text.find(name) != std::string::npos &&
               r.text.find(" edned") != std::string::npos;
      },
      std::chrono::seconds(10));
}

// Posts a job that records @p value into @p order.
void PostRecord(kq_executor& executor, std::vector<int>& order, int value,
                Counter* done = nullptr) {
  ASSERT_EQ(executor.Invoke(
                [&order, value, done](const kq_mq_msg&) {
                  order.push_back(value);
                  if (done) done->Add();
                  return 0;
                },
                kq_mq_msg{}),
            0);
}

std::string ThreadComm(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

// Quits and joins an executor, bounded: Join() only after the thread ended.
void QuitAndJoin(TestExecutor& executor) {
  executor.Quit();
  ASSERT_TRUE(executor.exited.WaitFor());
  executor.Join();
}

}  // namespace

class ExecutorLifecycle : public ::testing::Test {
 protected:
  void SetUp() override { kq_test::ClearLogs(); }
};

// The concurrency cases of the same fixture, under the suite name the
// stress runs select (...Concurrency).
using ExecutorConcurrency = ExecutorLifecycle;

TEST_F(ExecutorLifecycle, LogsStartAndEndLinesWithNameAndThreadId) {
  auto executor = std::make_shared<TestExecutor>("worker");
  EXPECT_EQ(executor->GetThreadId(), 0);
  executor->Run();
  int tid = 0;
  ASSERT_TRUE(
      kq_test::RunOn(*executor, [&] { tid = get_current_thread_id(); }));
  EXPECT_EQ(executor->GetThreadId(), tid);
  EXPECT_NE(tid, get_current_thread_id());
  QuitAndJoin(*executor);

  EXPECT_TRUE(kq_test::HasLog(kNotice, "Start", StartLine("worker", tid)));
  EXPECT_TRUE(kq_test::HasLog(kNotice, "ThreadProc", EndLine("worker", tid)));
  EXPECT_EQ(executor->init_calls.load(), 1);
  EXPECT_EQ(executor->exit_calls.load(), 1);
  EXPECT_TRUE(executor->IsStoped());
  // The thread is gone. Join() returns once the thread has ended; the
  // kernel removes its /proc entry a moment later, on its own schedule.
  EXPECT_TRUE(kq_test::WaitUntil([&] { return ThreadComm(tid) != "worker"; },
                                 std::chrono::seconds(10)))
      << "thread " << tid << " still listed after Join()";
}

TEST_F(ExecutorLifecycle, JobsRunInPostOrderOnTheExecutorThread) {
  auto executor = std::make_shared<TestExecutor>("ordered");
  std::vector<int> order;
  Counter done;
  bool on_own_thread = true;
  for (int i = 0; i < 100; ++i) PostRecord(*executor, order, i, &done);
  ASSERT_EQ(executor->Invoke(
                [&](const kq_mq_msg&) {
                  on_own_thread = executor->IsThisThread();
                  return 0;
                },
                kq_mq_msg{}),
            0);
  executor->Run();
  ASSERT_TRUE(done.WaitFor(100));
  QuitAndJoin(*executor);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(on_own_thread);
}

TEST_F(ExecutorLifecycle, JobPostedBeforeRunRunsAfterOnThreadInit) {
  auto executor = std::make_shared<TestExecutor>("early");
  std::atomic<int> init_seen_by_job{-1};
  Notification ran;
  ASSERT_EQ(executor->Invoke(
                [&](const kq_mq_msg&) {
                  init_seen_by_job = executor->init_calls.load();
                  ran.Notify();
                  return 0;
                },
                kq_mq_msg{}),
            0);
  executor->Run();
  ASSERT_TRUE(ran.WaitFor());
  EXPECT_EQ(init_seen_by_job.load(), 1);
  QuitAndJoin(*executor);
}

TEST_F(ExecutorLifecycle, QuitBeforeRunStopsAtFirstJob) {
  auto executor = std::make_shared<TestExecutor>("quit-first");
  std::vector<int> order;
  PostRecord(*executor, order, 1);
  executor->Quit();
  PostRecord(*executor, order, 2);  // behind the quit job: never runs
  EXPECT_FALSE(executor->IsStoped());
  executor->Run();
  ASSERT_TRUE(executor->exited.WaitFor());
  executor->Join();
  EXPECT_EQ(order, std::vector<int>({1}));
  EXPECT_EQ(executor->exit_calls.load(), 1);
  EXPECT_TRUE(executor->IsStoped());
}

TEST_F(ExecutorLifecycle, QuitInsideAJobLetsEarlierJobsRunAndDropsLaterOnes) {
  auto executor = std::make_shared<TestExecutor>("quit-inside");
  std::vector<int> order;
  Notification release;
  ASSERT_EQ(executor->Invoke(
                [&](const kq_mq_msg&) {
                  release.WaitFor();
                  order.push_back(0);
                  executor->Quit();
                  order.push_back(1);  // Quit never runs the job inline
                  return 0;
                },
                kq_mq_msg{}),
            0);
  PostRecord(*executor, order, 2);  // queued before the quit job
  executor->Run();
  release.Notify();
  ASSERT_TRUE(executor->exited.WaitFor());
  PostRecord(*executor, order, 3);  // after the loop stopped: never runs
  executor->Join();
  EXPECT_EQ(order, std::vector<int>({0, 1, 2}));
}

TEST_F(ExecutorLifecycle, QuitAfterStopDoesNothing) {
  auto executor = std::make_shared<TestExecutor>("quit-twice");
  executor->Run();
  QuitAndJoin(*executor);
  executor->Quit();
  executor->Quit();
  EXPECT_TRUE(executor->IsStoped());
  EXPECT_EQ(executor->exit_calls.load(), 1);
}

TEST_F(ExecutorLifecycle, InitFalseRunsNoJobAndSkipsThreadExit) {
  auto executor = std::make_shared<TestExecutor>("refuser", false, false);
  std::vector<int> order;
  PostRecord(*executor, order, 1);
  executor->Run();
  ASSERT_TRUE(WaitForEndLine());
  executor->Join();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(executor->exit_calls.load(), 0);
  EXPECT_FALSE(executor->IsStoped());
  EXPECT_TRUE(kq_test::HasLog(kNotice, "ThreadProc",
                              EndLine("refuser", executor->GetThreadId())));
}

TEST_F(ExecutorLifecycle, ThrowingJobIsLoggedAndLaterJobsStillRun) {
  auto executor = std::make_shared<TestExecutor>("thrower");
  std::vector<int> order;
  Counter done;
  PostRecord(*executor, order, 1, &done);
  ASSERT_EQ(
      executor->Invoke(
          [](const kq_mq_msg&) -> int { throw std::runtime_error("boom"); },
          kq_mq_msg{}),
      0);
  PostRecord(*executor, order, 2, &done);
  executor->Run();
  ASSERT_TRUE(done.WaitFor(2));
  QuitAndJoin(*executor);
  EXPECT_EQ(order, std::vector<int>({1, 2}));
  EXPECT_TRUE(kq_test::HasLog(kError, "ThreadProc", "thread exception boom"));
  EXPECT_EQ(executor->exit_calls.load(), 1);
}

TEST_F(ExecutorLifecycle, ThrowingThreadExitIsLoggedOnce) {
  auto executor = std::make_shared<TestExecutor>("exit-thrower");
  executor->on_exit = [] { throw std::runtime_error("exit failed"); };
  executor->Run();
  executor->Quit();
  ASSERT_TRUE(WaitForEndLine());
  executor->Join();
  EXPECT_EQ(executor->exit_calls.load(), 1);
  EXPECT_EQ(kq_test::CountLogs(kError, "thread exception exit failed"), 1u);
}

TEST_F(ExecutorLifecycle, BlockingModeRunsInTheCallingThread) {
  auto executor = std::make_shared<TestExecutor>("blocking", true);
  EXPECT_TRUE(executor->IsBlockingMode());
  EXPECT_TRUE(executor->IsThisThread());
  int job_tid = 0;
  ASSERT_EQ(executor->Invoke(
                [&](const kq_mq_msg&) {
                  job_tid = get_current_thread_id();
                  return 0;
                },
                kq_mq_msg{}),
            0);
  std::thread quitter([&] {
    // Quit from another thread once the loop runs.
    while (executor->GetThreadId() == 0) std::this_thread::yield();
    executor->Quit();
  });
  executor->Run();  // returns after the quit job
  quitter.join();
  EXPECT_EQ(job_tid, get_current_thread_id());
  EXPECT_EQ(executor->GetThreadId(), get_current_thread_id());
  EXPECT_TRUE(executor->IsStoped());
  EXPECT_EQ(executor->exit_calls.load(), 1);
  executor->Join();  // returns at once
}

TEST_F(ExecutorLifecycle, BlockingModeQuitFromAJob) {
  auto executor = std::make_shared<TestExecutor>("blocking-self", true);
  ASSERT_EQ(executor->Invoke(
                [&](const kq_mq_msg&) {
                  executor->Quit();
                  return 0;
                },
                kq_mq_msg{}),
            0);
  executor->Run();
  EXPECT_TRUE(executor->IsStoped());
  EXPECT_TRUE(
      kq_test::HasLog(kNotice, "ThreadProc",
                      EndLine("blocking-self", get_current_thread_id())));
}

// A blocking executor names the thread that runs it while it runs, and
// gives the caller its name back when Run() returns: on the main thread
// that name is the process's (ps, /proc/<pid>/comm).
TEST_F(ExecutorLifecycle, BlockingModeGivesTheCallerItsNameBack) {
  pthread_setname_np(pthread_self(), "caller-name");
  auto executor = std::make_shared<TestExecutor>("blk-named", true);
  char during[16] = {};
  ASSERT_EQ(executor->Invoke(
                [&](const kq_mq_msg&) {
                  pthread_getname_np(pthread_self(), during, sizeof during);
                  executor->Quit();
                  return 0;
                },
                kq_mq_msg{}),
            0);
  executor->Run();
  char after[16] = {};
  ASSERT_EQ(pthread_getname_np(pthread_self(), after, sizeof after), 0);
  EXPECT_STREQ(during, "blk-named");
  EXPECT_STREQ(after, "caller-name");
}

TEST_F(ExecutorLifecycle, QueriesBeforeRun) {
  auto executor = std::make_shared<TestExecutor>("idle");
  EXPECT_FALSE(executor->IsThisThread());
  EXPECT_FALSE(executor->IsBlockingMode());
  EXPECT_FALSE(executor->IsStoped());
  EXPECT_EQ(executor->GetThreadId(), 0);
  EXPECT_STREQ(executor->GetName(), "idle");
  EXPECT_EQ(&executor->GetIoContext(), &executor->GetSysContext());
  executor->Join();  // no thread yet: returns at once
  executor->Quit();
}

TEST_F(ExecutorLifecycle, AfterJoinNoOtherThreadCountsAsTheExecutors) {
  auto executor = std::make_shared<TestExecutor>("joined");
  executor->Run();
  executor->Quit();
  ASSERT_TRUE(WaitForEndLine());
  executor->Join();
  // glibc hands a joined thread's handle to the next thread it makes, so
  // these threads are likely to carry the old handle value.
  for (int round = 0; round < 20; ++round) {
    bool taken_for_executor = true;
    std::thread later([&] { taken_for_executor = executor->IsThisThread(); });
    later.join();
    ASSERT_FALSE(taken_for_executor) << "round " << round;
  }
}

// The queries that any thread may call, asked without pause from several
// threads while the owner runs the executor (from two threads at once: one
// Run() is refused), quits and joins it, for many rounds. A thread handle or
// flag that Run() or Join() writes while a query reads it shows under
// ThreadSanitizer.
TEST_F(ExecutorConcurrency, QueriesRaceWithRunQuitAndJoin) {
  kq_test::SetLogEcho(false);  // a start, an end and a refusal line a round
  constexpr int kRounds = 40;
  constexpr int kAskers = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto executor = std::make_shared<TestExecutor>("asked");
    std::atomic<bool> done{false};
    std::atomic<int> claimed_by_asker{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < kAskers; ++i) {
      askers.emplace_back([&] {
        while (!done.load()) {
          if (executor->IsThisThread()) ++claimed_by_asker;
          static_cast<void>(executor->IsStoped());
          static_cast<void>(executor->GetState());
          static_cast<void>(executor->GetThreadId());
          static_cast<void>(executor->IsBlockingMode());
          static_cast<void>(executor->GetName());
          // Lets the owner's threads in where threads are serialised
          // (valgrind), without a pause that would narrow the race.
          std::this_thread::yield();
        }
      });
    }
    std::thread second_runner([&] { executor->Run(); });
    executor->Run();
    second_runner.join();
    bool own_thread_seen = false;
    EXPECT_TRUE(kq_test::RunOn(
        *executor, [&] { own_thread_seen = executor->IsThisThread(); }));
    EXPECT_TRUE(own_thread_seen);
    executor->Quit();
    const bool exited = executor->exited.WaitFor();
    if (exited) executor->Join();  // still asked meanwhile
    done = true;
    for (std::thread& asker : askers) asker.join();
    ASSERT_TRUE(exited);
    EXPECT_EQ(claimed_by_asker.load(), 0);
    EXPECT_EQ(executor->init_calls.load(), 1);
    kq_test::ClearLogs();
  }
  kq_test::SetLogEcho(true);
}

TEST_F(ExecutorLifecycle, ShortNameNamesTheThreadLongNameOnlyTheLogLines) {
  const struct {
    std::string name;
    bool system_name_set;
  } cases[] = {{"fifteen-chars-x", true}, {"a-name-of-sixteen", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto executor = std::make_shared<TestExecutor>(c.name.c_str());
    executor->Run();
    std::string comm;
    int tid = 0;
    ASSERT_TRUE(kq_test::RunOn(*executor, [&] {
      tid = get_current_thread_id();
      comm = ThreadComm(tid);
    }));
    if (c.system_name_set) {
      EXPECT_EQ(comm, c.name);
    } else {
      EXPECT_NE(comm, c.name);
      char inherited[16] = {};
      pthread_getname_np(pthread_self(), inherited, sizeof inherited);
      EXPECT_EQ(comm, inherited);
    }
    QuitAndJoin(*executor);
    EXPECT_TRUE(kq_test::HasLog(kNotice, "Start", StartLine(c.name, tid)));
    EXPECT_TRUE(kq_test::HasLog(kNotice, "ThreadProc", EndLine(c.name, tid)));
  }
}

TEST_F(ExecutorLifecycle, NullNameRaisesLogicError) {
  EXPECT_THROW(TestExecutor(nullptr), std::logic_error);
}

TEST_F(ExecutorLifecycle, DestructionWithoutQuitWarns) {
  { auto executor = std::make_shared<TestExecutor>("forgotten"); }
  EXPECT_TRUE(kq_test::HasLog(kNotice, "~kq_executor", "YOU MUST CALL QUIT"));
  kq_test::ClearLogs();
  {
    auto executor = std::make_shared<TestExecutor>("remembered");
    executor->Quit();
  }
  EXPECT_EQ(kq_test::CountLogs(kNotice, "YOU MUST CALL QUIT"), 0u);
}

// The owner drops a running executor without Quit(): its thread keeps it
// alive, so the destructor comes late or never, and the warning comes when
// the thread finds its own reference the last one (within about a second).
// Once: neither the later end nor the destruction repeats it.
TEST_F(ExecutorLifecycle, OwnerDroppingItWithoutQuitIsWarnedOnceItRunsOn) {
  auto tombstone = std::make_shared<kq_test::Tombstone>();
  auto executor =
      std::make_shared<kq_test::TrackedExecutor>("dropped", tombstone);
  kq_executor* const raw = executor.get();
  executor->Run();
  ASSERT_TRUE(kq_test::RunOn(*executor, [] {}));
  EXPECT_EQ(kq_test::CountLogs(kNotice, "YOU MUST CALL QUIT"), 0u);
  executor.reset();
  ASSERT_TRUE(kq_test::WaitForLogText("YOU MUST CALL QUIT"));
  EXPECT_TRUE(kq_test::HasLog(kNotice, "~kq_executor", "YOU MUST CALL QUIT"))
      << "the destructor's line, under its name";
  EXPECT_FALSE(tombstone->destroyed.HasBeenNotified());
  EXPECT_TRUE(kq_test::RunOn(*raw, [] {})) << "it runs on";
  ASSERT_EQ(raw->Invoke(
                [raw](const kq_mq_msg&) {
                  raw->Quit();
                  return 0;
                },
                kq_mq_msg{}),
            0);
  ASSERT_TRUE(tombstone->destroyed.WaitFor());
  EXPECT_EQ(kq_test::CountLogs(kNotice, "YOU MUST CALL QUIT"), 1u);
}

// The check for a dropped owner needs a timer, and with it descriptors
// (an executor without timers has none yet). Without any left the executor
// runs on without the check, after one line. In a child: OnThreadInit()
// uses up the process's descriptors, the first job gives them back (the
// sanitizers' runtimes need some for their own checks).
TEST_F(ExecutorLifecycle, WithoutDescriptorsItRunsWithoutTheOwnerCheck) {
#if defined(__SANITIZE_ADDRESS__)
  // That build has UBSan too, whose type checks open descriptors of their
  // own inside Asio's service lookup and report a failure as a fault.
  GTEST_SKIP() << "UBSan needs descriptors of its own here";
#endif
  const kq_test::ChildResult result = kq_test::RunInChild(
      [] {
        rlimit limit{};
        KQ_CHILD_CHECK(getrlimit(RLIMIT_NOFILE, &limit) == 0);
        limit.rlim_cur = 256;
        KQ_CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &limit) == 0);
        std::vector<int> spare;
        auto executor = std::make_shared<TestExecutor>("no-fds");
        executor->on_init = [&spare] {
          for (int fd = dup(2); fd >= 0; fd = dup(2)) spare.push_back(fd);
        };
        executor->Run();
        KQ_CHILD_CHECK(kq_test::RunOn(*executor, [&spare] {
          for (int fd : spare) close(fd);
        }));
        KQ_CHILD_CHECK(kq_test::WaitForLog(
            [](const kq_test::LogRecord& r) {
              return r.level == kError &&
                     r.text.rfind("no-fds: no check for a dropped owner: ",
                                  0) == 0;
            },
            std::chrono::seconds(10)));
        executor->Quit();
        KQ_CHILD_CHECK(executor->exited.WaitFor());
        executor->Join();
      },
      std::chrono::seconds(30));
  kq_test::ExpectExitStatus(result, 0);
  kq_test::ExpectNoSanitizerReport(result);
}

// Jobs that can never run are not lost silently: the executor's
// destruction names the application's jobs it destroyed unrun, of every
// kind, in one line. The library's own jobs (here the quit job, which never
// runs either) are not counted. An executor whose jobs all ran says nothing.
TEST_F(ExecutorLifecycle, JobsDestroyedUnrunAreReportedInOneLine) {
  {
    auto executor = std::make_shared<TestExecutor>("unrun", false, false);
    kq::osal::kq_invokable invokable(executor);
    const auto fn = [](const kq_mq_msg&) { return 0; };
    ASSERT_TRUE(executor->Post([] {}));
    ASSERT_TRUE(executor->Post([] {}));
    std::future<void> call = executor->Call([] {});
    ASSERT_EQ(executor->Invoke(fn, kq_mq_msg{}), 0);
    invokable.InvokePtr([](uint32_t, void*) { return 0; }, 1, nullptr);
    executor->Quit();
    invokable.Invoke([](uint32_t, const void*, uint32_t) { return 0; }, 2,
                     nullptr, 0);
    ASSERT_EQ(executor->Invoke(fn, kq_mq_msg{}), 0);  // after Quit(): 0
    executor->Run();  // OnThreadInit() refuses: none of them runs
    ASSERT_TRUE(WaitForEndLine("unrun"));
    executor->Join();
    EXPECT_EQ(kq_test::CountLogs(kError, "unrun destroyed 7 queued jobs unrun"),
              0u)
        << "reported before the end";
    kq_test::ClearLogs();
    executor.reset();  // the invokable still holds it
    EXPECT_EQ(kq_test::Logs().size(), 0u);
  }  // the invokable goes: the last reference
  EXPECT_TRUE(kq_test::HasLog(kError, "~kq_executor",
                              "unrun destroyed 7 queued jobs unrun"));
  EXPECT_EQ(kq_test::Logs().size(), 1u);

  kq_test::ClearLogs();
  {
    auto executor = std::make_shared<TestExecutor>("all-ran");
    ASSERT_TRUE(executor->Post([] {}));
    executor->Run();
    ASSERT_TRUE(kq_test::RunOn(*executor, [] {}));
    QuitAndJoin(*executor);
  }
  for (const kq_test::LogRecord& r : kq_test::Logs()) {
    EXPECT_EQ(r.text.find("unrun"), std::string::npos) << r.text;
  }
}

// pthread_exit() or a cancellation acted on inside a job ends only the
// executor's thread (before, the thread entry turned the unwind into
// std::terminate()). The executor is left ended: one level 300 line and the
// end line, OnThreadExit() not called, the loop stopped, its child process
// killed and reaped, Post() refused, Join() returns. Another executor runs
// on. In a child: the case ends a thread abruptly.
TEST_F(ExecutorLifecycle, ThreadExitInsideAJobEndsOnlyThatThread) {
  const struct {
    const char* name;
    void (*end_thread)();
  } cases[] = {
      {"job-exit", [] { pthread_exit(nullptr); }},
      {"job-cancel",
       [] {
         pthread_cancel(pthread_self());
         pthread_testcancel();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const kq_test::ChildResult result = kq_test::RunInChild(
        [&c] {
          auto other = std::make_shared<TestExecutor>("bystander");
          other->Run();
          auto executor = std::make_shared<TestExecutor>(c.name);
          executor->Run();
          // A child process of the loop ends with it, as after a Quit().
          kq::osal::t_kq_process_options sleeper;
          sleeper.argv = {"sleep", "30"};
          const auto process =
              kq::osal::kq_async_process::Start(*executor, sleeper, nullptr);
          KQ_CHILD_CHECK(process != nullptr);
          const auto give_up =
              std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (process->GetPid() == 0 &&
                 std::chrono::steady_clock::now() < give_up) {
            kq::osal::sleep_ms(1);
          }
          const pid_t child = process->GetPid();
          KQ_CHILD_CHECK(child > 0);
          std::atomic<bool> after_ran{false};
          // The ending job waits (bounded) until the job behind it is
          // queued, so the thread ends with a job still in its queue and
          // the second Post() cannot come after the end.
          std::atomic<bool> second_queued{false};
          KQ_CHILD_CHECK(executor->Post([&second_queued, &c] {
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!second_queued.load() &&
                   std::chrono::steady_clock::now() < until) {
              kq::osal::sleep_ms(1);
            }
            c.end_thread();
          }));
          KQ_CHILD_CHECK(executor->Post([&after_ran] { after_ran = true; }));
          second_queued = true;
          KQ_CHILD_CHECK(WaitForEndLine(c.name));
          executor->Join();
          KQ_CHILD_CHECK(kq_test::CountLogs(
                             kError, "thread of " + std::string(c.name) +
                                         " ended inside a hook or job "
                                         "(pthread_exit or cancellation): no "
                                         "job runs any more") == 1);
          KQ_CHILD_CHECK(executor->GetState() ==
                         kq::osal::EXECUTOR_STATE_ENDED);
          KQ_CHILD_CHECK(executor->IsStoped());
          KQ_CHILD_CHECK(executor->exit_calls.load() == 0);
          KQ_CHILD_CHECK(!executor->Post([] {}));
          KQ_CHILD_CHECK(!after_ran.load());
          int status = 0;
          KQ_CHILD_CHECK(waitpid(child, &status, WNOHANG) == -1 &&
                         errno == ECHILD);  // killed and reaped
          executor->Quit();
          KQ_CHILD_CHECK(kq_test::RunOn(*other, [] {}));
          other->Quit();
          KQ_CHILD_CHECK(other->exited.WaitFor());
          other->Join();
          std::weak_ptr<TestExecutor> weak = executor;
          executor.reset();
          KQ_CHILD_CHECK(weak.expired());
        },
        std::chrono::seconds(30));
    kq_test::ExpectExitStatus(result, 0);
    kq_test::ExpectNoSanitizerReport(result);
  }
}

TEST_F(ExecutorLifecycle, QuitWithoutSharedOwnerRaisesBadWeakPtr) {
  {
    TestExecutor executor("unowned");
    EXPECT_THROW(executor.Quit(), std::bad_weak_ptr);
    EXPECT_FALSE(executor.IsStoped());
  }
  // Quit() recorded the call before it failed.
  EXPECT_EQ(kq_test::CountLogs(kNotice, "YOU MUST CALL QUIT"), 0u);
}

TEST_F(ExecutorLifecycle, SecondJoinRaisesInvalidArgument) {
  auto executor = std::make_shared<TestExecutor>("joined");
  executor->Run();
  QuitAndJoin(*executor);
  try {
    executor->Join();
    FAIL() << "second Join returned";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::invalid_argument);
    EXPECT_NE(std::string(e.what()).find("joined has already been joined"),
              std::string::npos)
        << e.what();
  }
}

TEST_F(ExecutorLifecycle, JoinOnTheExecutorThreadReturnsAtOnce) {
  auto executor = std::make_shared<TestExecutor>("self-join");
  executor->Run();
  ASSERT_TRUE(kq_test::RunOn(*executor, [&] { executor->Join(); }));
  QuitAndJoin(*executor);
}

TEST_F(ExecutorLifecycle, SecondRunBeforeJoinIsRefused) {
  auto executor = std::make_shared<TestExecutor>("run-twice");
  executor->Run();
  executor->Run();
  EXPECT_TRUE(kq_test::HasLog(
      kError, "Run",
      "Run refused: the thread of run-twice has not been joined"));
  QuitAndJoin(*executor);
  EXPECT_EQ(executor->init_calls.load(), 1);
}

// A quit job that can never run must not keep the executor alive: the
// owner's last reference still destroys it.
TEST_F(ExecutorLifecycle, UnrunQuitJobDoesNotKeepTheExecutorAlive) {
  {
    auto executor = std::make_shared<TestExecutor>("never-run");
    executor->Quit();
    std::weak_ptr<TestExecutor> weak = executor;
    executor.reset();
    EXPECT_TRUE(weak.expired());
  }
  {
    auto executor = std::make_shared<TestExecutor>("double-quit");
    executor->Quit();
    executor->Quit();
    executor->Run();
    ASSERT_TRUE(executor->exited.WaitFor());
    executor->Join();
    std::weak_ptr<TestExecutor> weak = executor;
    executor.reset();
    EXPECT_TRUE(weak.expired());
  }
  {
    auto executor = std::make_shared<TestExecutor>("init-false", false, false);
    executor->Run();
    ASSERT_TRUE(WaitForEndLine("init-false"));
    executor->Join();
    executor->Quit();
    std::weak_ptr<TestExecutor> weak = executor;
    executor.reset();
    EXPECT_TRUE(weak.expired());
  }
}

// The owner's last reference dropped inside one of the executor's own jobs:
// the thread's own reference keeps the executor alive, so the job may go on
// using it; once it quits, OnThreadExit() runs and the executor is destroyed
// on its own thread.
TEST_F(ExecutorLifecycle, OwnerReferenceDroppedInsideAJobKeepsItUntilItEnds) {
  auto tombstone = std::make_shared<kq_test::Tombstone>();
  auto executor =
      std::make_shared<kq_test::TrackedExecutor>("self-destroy", tombstone);
  executor->Run();
  int tid = 0;
  ASSERT_TRUE(
      kq_test::RunOn(*executor, [&] { tid = get_current_thread_id(); }));
  std::weak_ptr<kq_test::TrackedExecutor> weak = executor;
  auto* slot = &executor;
  std::atomic<bool> alive_after_reset{false};
  ASSERT_EQ(executor->Invoke(
                [slot, &weak, &alive_after_reset](const kq_mq_msg&) {
                  kq_executor* const self = slot->get();
                  slot->reset();  // the owner's last reference
                  alive_after_reset = !weak.expired();
                  self->Quit();  // still safe: the thread holds it
                  return 0;
                },
                kq_mq_msg{}),
            0);
  ASSERT_TRUE(tombstone->destroyed.WaitFor());
  EXPECT_TRUE(alive_after_reset.load());
  EXPECT_EQ(tombstone->destroyed_on.load(), tid);
  EXPECT_EQ(tombstone->exit_calls.load(), 1);
  EXPECT_TRUE(
      kq_test::HasLog(kNotice, "ThreadProc", EndLine("self-destroy", tid)));
  EXPECT_EQ(kq_test::CountLogs(kNotice, "YOU MUST CALL QUIT"), 0u);
}

// An executor that no std::shared_ptr owns gets no reference from its
// thread. Destroying it while a job runs stops its loop and waits for the
// thread, with a level 300 line; OnThreadExit() is not called.
TEST_F(ExecutorLifecycle, UnownedExecutorDestroyedWhileRunningStopsAndJoins) {
  Notification job_started;
  Notification release_job;
  auto executor = std::make_unique<TestExecutor>("unjoined");
  executor->Run();
  ASSERT_EQ(executor->Invoke(
                [&](const kq_mq_msg&) {
                  job_started.Notify();
                  release_job.WaitFor();
                  return 0;
                },
                kq_mq_msg{}),
            0);
  ASSERT_TRUE(job_started.WaitFor());
  const int tid = executor->GetThreadId();
  auto destroyed = std::async(std::launch::async, [&] { executor.reset(); });
  // The destructor waits for the running job.
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(100)),
            std::future_status::timeout);
  release_job.Notify();
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  EXPECT_TRUE(kq_test::HasLog(kNotice, "ThreadProc", EndLine("unjoined", tid)));
  EXPECT_TRUE(kq_test::HasLog(
      kError, "~kq_executor",
      "executor unjoined destroyed before its thread was joined: stopping its "
      "loop and waiting for the thread"));
}

// An unowned executor deleted inside its own job: the thread frees the loop
// after the job has returned and ends by itself.
TEST_F(ExecutorLifecycle, UnownedExecutorDeletedInsideItsOwnJobEndsCleanly) {
  auto exit_calls = std::make_shared<std::atomic<int>>(0);
  auto* executor = new TestExecutor("self-delete");
  executor->on_exit = [exit_calls] { ++*exit_calls; };
  executor->Run();
  int tid = 0;
  ASSERT_TRUE(
      kq_test::RunOn(*executor, [&] { tid = get_current_thread_id(); }));
  // The job deletes the executor only once Invoke() has returned: a caller
  // keeps the executor alive for the duration of its own call, and Invoke()
  // may still be waking the loop when the job starts.
  Notification invoked;
  Notification deleted;
  ASSERT_EQ(executor->Invoke(
                [executor, &invoked, &deleted](const kq_mq_msg&) {
                  EXPECT_TRUE(invoked.WaitFor());
                  delete executor;
                  deleted.Notify();
                  return 0;
                },
                kq_mq_msg{}),
            0);
  invoked.Notify();
  ASSERT_TRUE(deleted.WaitFor());
  EXPECT_TRUE(kq_test::WaitForLogText(EndLine("self-delete", tid)));
  EXPECT_EQ(exit_calls->load(), 0);
}

TEST_F(ExecutorLifecycle, GetStateFollowsTheLifeCycle) {
  auto executor = std::make_shared<TestExecutor>("stateful");
  EXPECT_EQ(executor->GetState(), kq::osal::EXECUTOR_STATE_BUILT);
  Notification in_init;
  Notification release_init;
  executor->on_init = [&] {
    in_init.Notify();
    release_init.WaitFor();
  };
  std::atomic<int> state_in_exit{-1};
  executor->on_exit = [&] { state_in_exit = executor->GetState(); };
  executor->Run();
  ASSERT_TRUE(in_init.WaitFor());
  EXPECT_EQ(executor->GetState(), kq::osal::EXECUTOR_STATE_STARTING);
  release_init.Notify();
  int state_in_job = -1;
  ASSERT_TRUE(
      kq_test::RunOn(*executor, [&] { state_in_job = executor->GetState(); }));
  EXPECT_EQ(state_in_job, kq::osal::EXECUTOR_STATE_RUNNING);
  QuitAndJoin(*executor);
  EXPECT_EQ(state_in_exit.load(), kq::osal::EXECUTOR_STATE_STOPPED);
  EXPECT_EQ(executor->GetState(), kq::osal::EXECUTOR_STATE_ENDED);
}

// OnThreadInit() refusing, by its result or by an exception of any type:
// no job runs, OnThreadExit() is not called, the end line is logged, the
// state tells the owner, and a throw costs exactly one level 300 line.
TEST_F(ExecutorLifecycle, InitRefusalByResultOrExceptionShowsInTheState) {
  const struct {
    const char* what;
    std::function<void()> on_init;
    const char* error_line;  // null: no level 300 line expected
  } cases[] = {
      {"returns false", nullptr, nullptr},
      {"throws std::exception", [] { throw std::runtime_error("init failed"); },
       "thread exception init failed"},
      {"throws an int", [] { throw 42; }, "thread exception unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kq_test::ClearLogs();
    auto executor =
        std::make_shared<TestExecutor>("refusing", false, c.on_init != nullptr);
    executor->on_init = c.on_init;
    std::vector<int> order;
    PostRecord(*executor, order, 1);
    executor->Run();
    ASSERT_TRUE(WaitForEndLine());
    executor->Join();
    EXPECT_EQ(executor->GetState(), kq::osal::EXECUTOR_STATE_INIT_REFUSED);
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(executor->exit_calls.load(), 0);
    EXPECT_FALSE(executor->IsStoped());
    std::size_t errors = 0;
    for (const auto& r : kq_test::Logs()) errors += r.level == kError;
    if (c.error_line) {
      EXPECT_EQ(errors, 1u);
      EXPECT_TRUE(kq_test::HasLog(kError, "ThreadProc", c.error_line));
    } else {
      EXPECT_EQ(errors, 0u);
    }
    executor->Quit();
  }
}

// An executor runs once: a Run() after the thread ended (joined, refused
// by OnThreadInit(), or a blocking Run() that returned) is refused with a
// level 300 line and starts nothing; the hooks are not called again.
TEST_F(ExecutorLifecycle, RunAfterTheEndIsRefused) {
  const struct {
    const char* name;
    bool blocking;
    bool init_result;
    kq::osal::ExecutorState end_state;
  } cases[] = {
      {"rerun-joined", false, true, kq::osal::EXECUTOR_STATE_ENDED},
      {"rerun-refused", false, false, kq::osal::EXECUTOR_STATE_INIT_REFUSED},
      {"rerun-blocking", true, true, kq::osal::EXECUTOR_STATE_ENDED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kq_test::ClearLogs();
    auto executor =
        std::make_shared<TestExecutor>(c.name, c.blocking, c.init_result);
    executor->Quit();  // the blocking Run() returns at the quit job
    executor->Run();
    ASSERT_TRUE(WaitForEndLine());
    executor->Join();
    executor->Run();
    EXPECT_TRUE(kq_test::HasLog(
        kError, "Run",
        "Run refused: " + std::string(c.name) + " has already run"));
    EXPECT_EQ(executor->init_calls.load(), 1);
    EXPECT_EQ(executor->exit_calls.load(), c.init_result ? 1 : 0);
    EXPECT_EQ(executor->GetState(), c.end_state);
    EXPECT_EQ(
        kq_test::CountLogs(kNotice, EndLine(c.name, executor->GetThreadId())),
        1u);
  }
}

// Throws of a type not derived from std::exception, from a job, a timer
// hook and OnThreadExit(): each is logged as "unknown exception" and the
// loop runs on.
TEST_F(ExecutorLifecycle, NonStandardThrowsAreLoggedAndTheLoopRunsOn) {
  auto executor = std::make_shared<TestExecutor>("int-thrower");
  executor->on_timer = [](const void*, void*) { throw 42; };
  executor->on_exit = [] { throw "exit"; };
  std::vector<int> order;
  Counter done;
  executor->Run();
  ASSERT_EQ(
      executor->Invoke([](const kq_mq_msg&) -> int { throw 42; }, kq_mq_msg{}),
      0);
  PostRecord(*executor, order, 1, &done);
  ASSERT_TRUE(done.WaitFor(1));
  ASSERT_TRUE(kq_test::RunOn(*executor, [&] {
    ASSERT_NE(executor->StartTimer(nullptr, 1, false), nullptr);
  }));
  int unknown_seen = 0;  // the job's throw, then the timer hook's
  ASSERT_TRUE(kq_test::WaitForLog(
      [&](const kq_test::LogRecord& r) {
        return r.text == "thread exception unknown exception" &&
               ++unknown_seen == 2;
      },
      std::chrono::seconds(10)));
  PostRecord(*executor, order, 2, &done);
  ASSERT_TRUE(done.WaitFor(2));
  executor->Quit();
  // OnThreadExit() throws before TestExecutor notes its return.
  ASSERT_TRUE(WaitForEndLine());
  executor->Join();
  EXPECT_EQ(order, std::vector<int>({1, 2}));
  EXPECT_EQ(executor->GetState(), kq::osal::EXECUTOR_STATE_ENDED);
  EXPECT_EQ(kq_test::CountLogs(kError, "thread exception unknown exception"),
            3u);
}

TEST_F(ExecutorLifecycle, ExecutorsRunIndependently) {
  constexpr int kExecutors = 8;
  std::vector<std::shared_ptr<TestExecutor>> executors;
  Counter done;
  for (int i = 0; i < kExecutors; ++i) {
    executors.push_back(
        std::make_shared<TestExecutor>(("exec-" + std::to_string(i)).c_str()));
    executors.back()->Run();
  }
  for (auto& e : executors) {
    for (int j = 0; j < 50; ++j) {
      ASSERT_EQ(e->Invoke(
                    [&](const kq_mq_msg&) {
                      done.Add();
                      return 0;
                    },
                    kq_mq_msg{}),
                0);
    }
  }
  ASSERT_TRUE(done.WaitFor(kExecutors * 50));
  for (auto& e : executors) QuitAndJoin(*e);
}
