// SPDX-License-Identifier: MIT
// Thread options of kq_executor: stack size, scheduling and CPU affinity,
// checked from the kernel's view of the executor's thread
// (/proc/self/task/<tid>/) and from pthread_getattr_np().
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "kq_log/kq_log.h"
#include "kq_osal/executor.h"
#include "support/child_process.h"
#include "support/executor_fixture.h"
#include "support/log_capture.h"
#include "support/test_executor.h"

namespace {

using kq_test::TestExecutor;

constexpr int kError = KQ_LOG_LEVEL_ERROR;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Fields of /proc/self/task/<tid>/stat after the command name, numbered as
// in proc(5): rt_priority is field 40, policy field 41.
std::vector<std::string> StatFields(int tid) {
  const std::string stat =
      ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::vector<std::string> fields(3);
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  while (rest >> field) fields.push_back(field);
  return fields;
}

std::string CpusAllowedList(int tid) {
  std::istringstream status(
      ReadFile("/proc/self/task/" + std::to_string(tid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Cpus_allowed_list:", 0) == 0) {
      return line.substr(line.find_first_not_of(" \t", 18));
    }
  }
  return "";
}

std::vector<int> ProcessCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof(set), &set);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

class ThreadOptions : public kq_test::ExecutorFixture {
 protected:
  ThreadOptions() : ExecutorFixture("thread_opts") {}
  // Returns once the thread runs jobs: its options are in place by then.
  void Start() {
    ExecutorFixture::Start();
    ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
  }
};

TEST_F(ThreadOptions, StackSizeIsThatOfTheThread) {
  constexpr size_t kStack = 256 * 1024;
  ASSERT_EQ(executor_->SetThreadStackSize(kStack), 0);
  Start();
  size_t stack = 0;
  ASSERT_TRUE(kq_test::RunOn(*executor_, [&stack] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }));
  EXPECT_GE(stack, kStack);
  // Far below glibc's 8 MiB default. Not exact: the system rounds up, and
  // sanitizer runtimes raise small stacks to what they need (TSan: 900 KiB).
  EXPECT_LT(stack, size_t{2} * 1024 * 1024);
}

TEST_F(ThreadOptions, AffinityPinsTheThreadToTheGivenCpu) {
  const std::vector<int> cpus = ProcessCpus();
  ASSERT_FALSE(cpus.empty());
  const int cpu = cpus.back();
  ASSERT_EQ(executor_->SetThreadAffinity({cpu}), 0);
  Start();
  EXPECT_EQ(CpusAllowedList(executor_->GetThreadId()), std::to_string(cpu));
  bool only_that_cpu = false;
  ASSERT_TRUE(kq_test::RunOn(*executor_, [&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    only_that_cpu = CPU_COUNT(&set) == 1 && CPU_ISSET(cpu, &set);
  }));
  EXPECT_TRUE(only_that_cpu);
}

TEST_F(ThreadOptions, ExplicitSchedOtherIsApplied) {
  ASSERT_EQ(executor_->SetThreadScheduling(SCHED_OTHER, 0), 0);
  Start();
  const std::vector<std::string> stat = StatFields(executor_->GetThreadId());
  ASSERT_GT(stat.size(), 41u);
  EXPECT_EQ(stat[41], std::to_string(SCHED_OTHER));
}

// Needs the right to a real-time priority; applies it to this process's own
// new thread only, which quits at once.
TEST_F(ThreadOptions, RealTimePolicyAndPriorityAreApplied) {
  struct Case {
    int policy;
    int priority;
  };
  for (const Case& c : {Case{SCHED_FIFO, 1}, Case{SCHED_RR, 2}}) {
    SCOPED_TRACE(c.policy);
    auto executor = std::make_shared<TestExecutor>("thread_rt");
    ASSERT_EQ(executor->SetThreadScheduling(c.policy, c.priority), 0);
    try {
      executor->Run();
    } catch (const std::system_error& e) {
      if (e.code().value() == EPERM) {
        GTEST_SKIP() << "no right to real-time priorities here";
      }
      throw;
    }
    ASSERT_TRUE(kq_test::RunOn(*executor, [] {}));
    const std::vector<std::string> stat = StatFields(executor->GetThreadId());
    executor->Quit();
    executor->Join();
    ASSERT_GT(stat.size(), 41u);
    EXPECT_EQ(stat[40], std::to_string(c.priority));
    EXPECT_EQ(stat[41], std::to_string(c.policy));
  }
}

TEST_F(ThreadOptions, ValuesThatCannotBeValidAreRefused) {
  struct Case {
    const char* what;
    int (*set)(kq::osal::kq_executor&);
  };
  const Case cases[] = {
      {"stack below the minimum",
       [](kq::osal::kq_executor& e) { return e.SetThreadStackSize(1024); }},
      {"unknown policy",
       [](kq::osal::kq_executor& e) {
         return e.SetThreadScheduling(12345, 0);
       }},
      {"FIFO priority 0",
       [](kq::osal::kq_executor& e) {
         return e.SetThreadScheduling(SCHED_FIFO, 0);
       }},
      {"RR priority 100",
       [](kq::osal::kq_executor& e) {
         return e.SetThreadScheduling(SCHED_RR, 100);
       }},
      {"OTHER priority 5",
       [](kq::osal::kq_executor& e) {
         return e.SetThreadScheduling(SCHED_OTHER, 5);
       }},
      {"negative cpu",
       [](kq::osal::kq_executor& e) {
         return e.SetThreadAffinity({0, -1});
       }},
      {"cpu beyond the set",
       [](kq::osal::kq_executor& e) {
         return e.SetThreadAffinity({CPU_SETSIZE});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kq_test::ClearLogs();
    EXPECT_EQ(c.set(*executor_), -1);
    EXPECT_EQ(kq_test::CountLogs(kError, "Invalid param"), 1u);
  }
  // Nothing was stored: the thread starts as without options.
  Start();
  EXPECT_EQ(CpusAllowedList(executor_->GetThreadId()),
            CpusAllowedList(kq::osal::get_current_thread_id()));
}

TEST_F(ThreadOptions, RefusedOnceRunAndInBlockingMode) {
  Start();
  EXPECT_EQ(executor_->SetThreadStackSize(1 << 20), -1);
  EXPECT_EQ(executor_->SetThreadScheduling(SCHED_OTHER, 0), -1);
  EXPECT_EQ(executor_->SetThreadAffinity({0}), -1);
  EXPECT_EQ(kq_test::CountLogs(
                kError,
                "SetThreadStackSize refused: thread_opts has already been run"),
            1u);
  EXPECT_EQ(kq_test::CountLogs(
                kError,
                "SetThreadAffinity refused: thread_opts has already been run"),
            1u);

  auto blocking = std::make_shared<TestExecutor>("thread_blk", true);
  EXPECT_EQ(blocking->SetThreadScheduling(SCHED_OTHER, 0), -1);
  EXPECT_TRUE(kq_test::HasLog(
      kError, "SetThreadScheduling",
      "SetThreadScheduling refused: thread_blk runs in blocking mode, on the "
      "caller's thread"));
  blocking->Quit();
}

TEST_F(ThreadOptions, CpuTheSystemRefusesFailsRunWhichCanBeRetried) {
  // Beyond the CPUs of this machine but inside the set: only the system
  // can tell.
  // Both CPUs offline: a set that holds one usable CPU is accepted.
  const int offline = CPU_SETSIZE - 1;
  ASSERT_LT(ProcessCpus().back(), offline - 1);
  ASSERT_EQ(executor_->SetThreadStackSize(1 << 20), 0);
  ASSERT_EQ(executor_->SetThreadAffinity({offline - 1, offline}), 0);
  try {
    executor_->Run();
    ADD_FAILURE() << "Run() started a thread on an offline CPU";
    started_ = true;
    return;
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EINVAL) << e.what();
    // Every option is named in the text, in this form.
    const std::string options =
        " with stack 1048576, policy inherited, cpus 1022,1023: ";
    EXPECT_NE(std::string(e.what()).find(options), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(kq_test::WaitForLog(
      [](const kq_test::LogRecord& r) {
        return r.level == kError &&
               r.text.rfind("Run: thread options refused: ", 0) == 0 &&
               r.text.find("cpus 1022,1023") != std::string::npos;
      },
      std::chrono::seconds(1)));
  executor_->Join();  // no thread: returns at once
  EXPECT_EQ(executor_->GetThreadId(), 0);
  ASSERT_EQ(executor_->SetThreadAffinity({}), 0);
  ASSERT_EQ(executor_->SetThreadStackSize(0), 0);
  Start();
  EXPECT_NE(executor_->GetThreadId(), 0);
}

// Without the right to real-time priorities (a child that gave up root and
// its real-time limit) Run() reports the refusal instead of starting a
// thread with other settings.
TEST(ThreadOptionsRights, RealTimeWithoutTheRightFailsRun) {
  const kq_test::ChildResult result = kq_test::RunInChild(
      [] {
        const rlimit none{0, 0};
        KQ_CHILD_CHECK(setrlimit(RLIMIT_RTPRIO, &none) == 0);
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
          _exit(77);  // cannot give up root here
        }
        auto executor = std::make_shared<TestExecutor>("thread_noright");
        KQ_CHILD_CHECK(executor->SetThreadScheduling(SCHED_FIFO, 1) == 0);
        bool refused = false;
        try {
          executor->Run();
        } catch (const std::system_error& e) {
          refused = e.code().value() == EPERM;
        }
        KQ_CHILD_CHECK(refused);
        KQ_CHILD_CHECK(executor->SetThreadScheduling(SCHED_OTHER, 0) == 0);
        executor->Run();
        KQ_CHILD_CHECK(kq_test::RunOn(*executor, [] {}));
        executor->Quit();
        executor->Join();
      },
      std::chrono::seconds(30));
  if (result.exited && result.exit_status == 77) {
    GTEST_SKIP() << "cannot drop root in this environment";
  }
  EXPECT_TRUE(result.exited) << result.output;
  EXPECT_EQ(result.exit_status, 0) << result.output;
  EXPECT_NE(result.output.find("Run: thread options refused: "),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("policy 1 priority 1"), std::string::npos)
      << result.output;
}

}  // namespace
