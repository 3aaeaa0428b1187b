// SPDX-License-Identifier: MIT
// kq_executor::SetSlowJobThreshold(): jobs over the threshold are logged
// (rate-limited) and counted, jobs under it never.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "kq_log/kq_log.h"
#include "kq_osal/executor.h"
#include "kq_osal/watchdog.h"
#include "support/executor_fixture.h"
#include "support/log_capture.h"
#include "support/test_executor.h"

namespace {

using std::chrono::milliseconds;

class SlowJob : public kq_test::ExecutorFixture {
 protected:
  SlowJob() : ExecutorFixture("slowjobs") {}

  // The slow-job lines logged so far.
  static std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const kq_test::LogRecord& r : kq_test::Logs()) {
      if (r.level == KQ_LOG_LEVEL_ERROR && r.func == "SlowJob") {
        lines.push_back(r.text);
      }
    }
    return lines;
  }
};

TEST_F(SlowJob, OnlyJobsOverTheThresholdAreLoggedAndCounted) {
  ASSERT_EQ(executor_->SetSlowJobThreshold(milliseconds(50)), 0);
  Start();
  // Quick jobs: never reported.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(executor_->Post([] {}));
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(kq::osal::kq_watchdog::GetStats(*executor_).slow_jobs, 0u);

  // Outside a macro: inside one, g++ gives the default argument the line
  // where the macro's invocation begins, clang the line of the call.
  const int line = __LINE__ + 2;
  const bool posted =
      executor_->Post([] { std::this_thread::sleep_for(milliseconds(120)); });
  ASSERT_TRUE(posted);
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected = std::string("slowjobs: job posted at ") +
                               __FILE__ + ":" + std::to_string(line);
  EXPECT_EQ(lines[0].rfind(expected, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" ran "), std::string::npos) << lines[0];
  const kq::osal::kq_executor_stats stats =
      kq::osal::kq_watchdog::GetStats(*executor_);
  EXPECT_EQ(stats.slow_jobs, 1u);
  EXPECT_GE(stats.longest_job_us, 120000u);

  // Off again: nothing more.
  ASSERT_EQ(executor_->SetSlowJobThreshold(milliseconds(0)), 0);
  ASSERT_TRUE(
      executor_->Post([] { std::this_thread::sleep_for(milliseconds(80)); }));
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
  EXPECT_EQ(Lines().size(), 1u);
  EXPECT_EQ(kq::osal::kq_watchdog::GetStats(*executor_).slow_jobs, 1u);
}

// A flood of slow jobs is one line a second at the most, each counting the
// slow jobs it stands for; every one is counted in the figures.
TEST_F(SlowJob, AFloodOfSlowJobsIsRateLimited) {
  ASSERT_EQ(executor_->SetSlowJobThreshold(milliseconds(1)), 0);
  Start();
  constexpr int kJobs = 300;  // about 1.5 s of slow jobs
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(
        executor_->Post([] { std::this_thread::sleep_for(milliseconds(5)); }));
  }
  ASSERT_TRUE(kq_test::RunOn(
      *executor_, [] {}, std::chrono::seconds(30)));
  const auto took = std::chrono::steady_clock::now() - began;
  const std::vector<std::string> lines = Lines();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(took).count();
  EXPECT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds) + 1);
  // Every slow job counted; the few others of the run (RunOn()'s empty
  // job, the library's own) may count too where they take over 1 ms
  // themselves (under an emulator or valgrind).
  const uint64_t slow = kq::osal::kq_watchdog::GetStats(*executor_).slow_jobs;
  EXPECT_GE(slow, static_cast<uint64_t>(kJobs));
  EXPECT_LE(slow, static_cast<uint64_t>(kJobs) + 5);
  if (lines.size() > 1) {
    EXPECT_NE(lines[1].find("more slow jobs since the last such line"),
              std::string::npos)
        << lines[1];
  }
}

TEST_F(SlowJob, ANegativeThresholdIsRefused) {
  EXPECT_EQ(executor_->SetSlowJobThreshold(milliseconds(-1)), -1);
  EXPECT_EQ(kq_test::CountLogs(KQ_LOG_LEVEL_ERROR, "Invalid param"), 1u);
}

}  // namespace
