// SPDX-License-Identifier: MIT
// The executor's job lanes (SetJobLane()): choosing one, what both keep
// (order per producer across every kind of job, the quit window), and that
// a flood of jobs leaves timers and watches their pace. The rest of the
// executor's behaviour is tested in the batched lane by running those test
// programs again with KQ_TEST_JOB_LANE=batched (tests/CMakeLists.txt,
// BOTH_LANES).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kq_log/kq_log.h"
#include "kq_osal/executor.h"
#include "kq_osal/invokable.h"
#include "kq_osal/watch.h"
#include "support/log_capture.h"
#include "support/test_executor.h"

namespace {

using kq::osal::JOB_LANE_BATCHED;
using kq::osal::JOB_LANE_SHARED;
using kq::osal::JobLane;
using kq::osal::kq_mq_msg;
using kq_test::Notification;
using kq_test::TestExecutor;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kError = KQ_LOG_LEVEL_ERROR;
constexpr int kSlowdown = KQ_OSAL_TEST_SLOWDOWN;

const char* LaneName(JobLane lane) {
  return lane == JOB_LANE_BATCHED ? "batched" : "shared";
}

void QuitAndJoin(kq::osal::kq_executor& executor) {
  executor.Quit();
  executor.Join();
}

TEST(JobLane, ChosenBeforeRunInEitherModeRefusedAfterWithOneLine) {
  kq_test::ClearLogs();
  for (const bool blocking : {false, true}) {
    TestExecutor executor("laned", blocking);
    EXPECT_EQ(executor.SetJobLane(JOB_LANE_BATCHED), 0);
    EXPECT_EQ(executor.SetJobLane(JOB_LANE_SHARED), 0);
    EXPECT_EQ(executor.SetJobLane(JOB_LANE_BATCHED), 0);
    EXPECT_EQ(executor.SetJobLane(static_cast<JobLane>(7)), -1);
    EXPECT_EQ(kq_test::CountLogs(kError, "Invalid param"), 1u);
    kq_test::ClearLogs();
  }
  auto executor = std::make_shared<TestExecutor>("laned");
  ASSERT_EQ(executor->SetJobLane(JOB_LANE_BATCHED), 0);
  executor->Run();
  EXPECT_EQ(executor->SetJobLane(JOB_LANE_SHARED), -1);
  EXPECT_TRUE(kq_test::HasLog(
      kError, "SetJobLane", "SetJobLane refused: laned has already been run"));
  ASSERT_TRUE(kq_test::RunOn(*executor, [] {}));
  QuitAndJoin(*executor);
}

// Every kind of job that a producer queues (Post(), Invoke(), Call(), the
// invokable's calls) goes through the one lane: from several producers at
// once, each producer's jobs run in its order, once each, on the
// executor's thread.
TEST(JobLane, EveryKindOfJobRunsInEachProducersOrderInEitherLane) {
  constexpr int kProducers = 4;
  constexpr int kJobsEach = 4000;
  for (const JobLane lane : {JOB_LANE_SHARED, JOB_LANE_BATCHED}) {
    SCOPED_TRACE(LaneName(lane));
    auto executor = std::make_shared<TestExecutor>("ordered");
    ASSERT_EQ(executor->SetJobLane(lane), 0);
    executor->Run();
    kq::osal::kq_invokable invokable(executor);
    std::vector<int> last(kProducers, -1);  // the executor's thread only
    int out_of_order = 0;
    int off_thread = 0;
    int ran = 0;
    const auto note = [&](int producer, int index) {
      if (!executor->IsThisThread()) ++off_thread;
      if (last[producer] != index - 1) ++out_of_order;
      last[producer] = index;
      ++ran;
    };
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kJobsEach; ++i) {
          switch (i % 4) {
            case 0:
              executor->Post([&note, p, i] { note(p, i); });
              break;
            case 1:
              executor->Invoke(
                  [&note](const kq_mq_msg& m) {
                    note(static_cast<int>(m.type), static_cast<int>(m.param1));
                    return 0;
                  },
                  kq_mq_msg{static_cast<uint32_t>(p), static_cast<uint32_t>(i),
                            0});
              break;
            case 2:
              invokable.InvokePtr(
                  [&note, p](uint32_t value, void*) {
                    note(p, static_cast<int>(value));
                    return 0;
                  },
                  static_cast<uint32_t>(i), nullptr);
              break;
            default:
              // Not waited on here: the next jobs queue behind it.
              static_cast<void>(executor->Call([&note, p, i] { note(p, i); }));
              break;
          }
        }
      });
    }
    for (std::thread& producer : producers) producer.join();
    ASSERT_TRUE(kq_test::RunOn(
        *executor, [] {}, std::chrono::seconds(30 * kSlowdown)));
    EXPECT_EQ(ran, kProducers * kJobsEach);
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(off_thread, 0);
    QuitAndJoin(*executor);
  }
}

// Jobs that reach the queue behind the quit job (Invoke() still queues
// after Quit()) are never run, also when the quit job and they are taken
// by one drain, and are destroyed unrun and counted with the executor.
TEST(JobLane, JobsBehindTheQuitJobAreDestroyedUnrunAndCountedInEitherLane) {
  for (const JobLane lane : {JOB_LANE_SHARED, JOB_LANE_BATCHED}) {
    SCOPED_TRACE(LaneName(lane));
    kq_test::ClearLogs();
    std::atomic<int> ran_before{0};
    std::atomic<int> ran_behind{0};
    {
      auto executor = std::make_shared<TestExecutor>("quitting");
      ASSERT_EQ(executor->SetJobLane(lane), 0);
      executor->Run();
      Notification entered, gate;
      ASSERT_TRUE(executor->Post([&] {
        entered.Notify();
        gate.WaitFor(std::chrono::seconds(30));
      }));
      ASSERT_TRUE(entered.WaitFor());
      // Queued while the loop is held: one batch of the lane.
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(executor->Post([&ran_before] { ++ran_before; }));
      }
      executor->Quit();
      for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(executor->Invoke(
                      [&ran_behind](const kq_mq_msg&) {
                        ++ran_behind;
                        return 0;
                      },
                      kq_mq_msg{}),
                  0);
      }
      gate.Notify();
      executor->Join();
      EXPECT_EQ(executor->GetState(), kq::osal::EXECUTOR_STATE_ENDED);
    }
    EXPECT_EQ(ran_before.load(), 3);
    EXPECT_EQ(ran_behind.load(), 0);
    EXPECT_TRUE(kq_test::HasLog(kError, "~kq_executor",
                                "quitting destroyed 5 queued jobs unrun"));
  }
}

// Four producers keep the lane full (each with up to kInFlight jobs
// queued, topped up as they run): a repeating timer and a descriptor watch
// still get their turns, after at most one batch each time. A drain that
// ran until the lane was empty would hold them off for as long as the flood
// lasts.
TEST(JobLane, TimersAndWatchesKeepTheirPaceWhileFourProducersFlood) {
  constexpr int kProducers = 4;
  constexpr int kInFlight = 500;
  constexpr int kTurns = 10;  // timer expiries and watch calls to wait for
  const milliseconds period(10);
  // Generous: a batch of at most kProducers * kInFlight short jobs takes
  // about a millisecond here.
  const milliseconds bound(250 * kSlowdown);
  for (const JobLane lane : {JOB_LANE_SHARED, JOB_LANE_BATCHED}) {
    SCOPED_TRACE(LaneName(lane));
    auto executor = std::make_shared<TestExecutor>("flooded");
    ASSERT_EQ(executor->SetJobLane(lane), 0);
    executor->Run();

    // On the executor's thread only.
    std::vector<Clock::time_point> expiries, watch_calls;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    kq::osal::kq_fd_watch watch;
    ASSERT_EQ(watch.Start(*executor, fds[0], kq::osal::FD_WATCH_READABLE,
                          [&](unsigned) {
                            char byte;
                            while (read(fds[0], &byte, 1) == 1) {
                            }
                            watch_calls.push_back(Clock::now());
                          }),
              0);
    kq::osal::kq_timer_handle timer;
    ASSERT_TRUE(kq_test::RunOn(*executor, [&] {
      timer = executor->StartTimer(period, kq::osal::TIMER_MODE_REPEAT,
                                   [&] { expiries.push_back(Clock::now()); });
    }));

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> flood_jobs{0};
    std::vector<std::atomic<int>> in_flight(kProducers);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&, p] {
        while (!stop.load()) {
          if (in_flight[p].load() >= kInFlight) {
            std::this_thread::yield();
            continue;
          }
          ++in_flight[p];
          executor->Post([&, p] {
            // A little work per job, so that the producers outpace the
            // loop.
            volatile uint32_t sum = 0;
            for (uint32_t k = 0; k < 200; ++k) sum = sum + k;
            ++flood_jobs;
            --in_flight[p];
          });
        }
      });
    }
    // The watch's writer: a byte per period.
    threads.emplace_back([&] {
      while (!stop.load()) {
        const char byte = 1;
        EXPECT_EQ(write(fds[1], &byte, 1), 1);
        std::this_thread::sleep_for(period);
      }
    });

    // Waits (bounded) until both have had kTurns turns during the flood.
    std::mutex seen_mutex;
    std::size_t seen_expiries = 0, seen_watch_calls = 0;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::seconds(20 * kSlowdown);
    while (Clock::now() < deadline) {
      ASSERT_TRUE(kq_test::RunOn(
          *executor,
          [&] {
            std::lock_guard<std::mutex> lock(seen_mutex);
            seen_expiries = expiries.size();
            seen_watch_calls = watch_calls.size();
          },
          std::chrono::seconds(20 * kSlowdown)));
      std::lock_guard<std::mutex> lock(seen_mutex);
      if (seen_expiries >= kTurns && seen_watch_calls >= kTurns) break;
    }
    const uint64_t jobs_during = flood_jobs.load();
    stop = true;
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(kq_test::RunOn(*executor, [&] { executor->StopTimer(timer); }));
    watch.Stop();
    ASSERT_TRUE(kq_test::RunOn(*executor, [] {}));
    close(fds[0]);
    close(fds[1]);

    EXPECT_GE(seen_expiries, static_cast<std::size_t>(kTurns));
    EXPECT_GE(seen_watch_calls, static_cast<std::size_t>(kTurns));
    EXPECT_GT(jobs_during, static_cast<uint64_t>(kProducers * kInFlight))
        << "the flood did flood";
    // The largest gap between two turns, once the flood runs.
    const auto largest_gap = [](const std::vector<Clock::time_point>& turns,
                                std::size_t count) {
      Clock::duration largest{0};
      for (std::size_t i = 1; i < std::min(count, turns.size()); ++i) {
        largest = std::max(largest, turns[i] - turns[i - 1]);
      }
      return std::chrono::duration_cast<milliseconds>(largest);
    };
    ASSERT_TRUE(kq_test::RunOn(*executor, [&] {
      EXPECT_LT(largest_gap(expiries, seen_expiries), bound);
      EXPECT_LT(largest_gap(watch_calls, seen_watch_calls), bound);
    }));
    QuitAndJoin(*executor);
  }
}

}  // namespace
