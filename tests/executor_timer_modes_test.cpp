// SPDX-License-Identifier: MIT
// Timers with a std::chrono::milliseconds interval: range, modes (one-shot,
// repeat after the notification, fixed rate with coalescing) and timers
// that run their own callback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kq_log/kq_log.h"
#include "kq_osal/executor.h"
#include "support/alloc_counter.h"
#include "support/log_capture.h"
#include "support/test_executor.h"

namespace {

using kq::osal::kq_executor;
using kq::osal::TIMER_MODE_FIXED_RATE;
using kq::osal::TIMER_MODE_ONE_SHOT;
using kq::osal::TIMER_MODE_REPEAT;
using kq::osal::TimerMode;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kError = KQ_LOG_LEVEL_ERROR;

class TimerModes : public ::testing::Test {
 protected:
  void SetUp() override {
    kq_test::ClearLogs();
    executor_ = std::make_shared<kq_test::TestExecutor>("timer_modes");
    executor_->on_timer = [this](const void*, void* param) {
      std::lock_guard<std::mutex> lock(mutex_);
      hook_params_.push_back(param);
    };
    executor_->Run();
  }
  void TearDown() override {
    executor_->Quit();
    ASSERT_TRUE(executor_->exited.WaitFor());
    executor_->Join();
  }

  template <typename F>
  auto On(F fn) -> decltype(fn()) {
    auto result = std::make_shared<decltype(fn())>();
    EXPECT_TRUE(kq_test::RunOn(*executor_, [result, fn] { *result = fn(); }));
    return *result;
  }

  // Times of the notifications of one callback timer, shared with it.
  struct Stamps {
    std::mutex mutex;
    std::vector<steady_clock::time_point> at;
    kq_test::Counter count;
    void Add() {
      {
        std::lock_guard<std::mutex> lock(mutex);
        at.push_back(steady_clock::now());
      }
      count.Add();
    }
    std::vector<steady_clock::time_point> Get() {
      std::lock_guard<std::mutex> lock(mutex);
      return at;
    }
  };

  size_t HookCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hook_params_.size();
  }

  std::shared_ptr<kq_test::TestExecutor> executor_;

 private:
  std::mutex mutex_;
  std::vector<void*> hook_params_;  // under mutex_
};

TEST_F(TimerModes, IntervalRangeAndModeAreChecked) {
  struct Case {
    milliseconds interval;
    int mode;
    bool accepted;
  };
  const Case cases[] = {
      {milliseconds(0), TIMER_MODE_ONE_SHOT, true},
      {milliseconds(70000), TIMER_MODE_REPEAT, true},  // beyond 16 bits
      {milliseconds(49LL * 24 * 3600 * 1000), TIMER_MODE_FIXED_RATE, true},
      {kq_executor::kMaxTimerInterval, TIMER_MODE_ONE_SHOT, true},
      {kq_executor::kMaxTimerInterval + milliseconds(1), TIMER_MODE_ONE_SHOT,
       false},
      {milliseconds(-1), TIMER_MODE_ONE_SHOT, false},
      {milliseconds(10), 3, false},
      {milliseconds(10), -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.interval.count()) + " ms, mode " +
                 std::to_string(c.mode));
    kq_test::ClearLogs();
    const TimerMode mode = static_cast<TimerMode>(c.mode);
    const bool long_range = c.interval > milliseconds(1000);
    const void* plain =
        On([&] { return executor_->StartTimer(nullptr, c.interval, mode); });
    const void* with_callback =
        On([&] { return executor_->StartTimer(c.interval, mode, [] {}); });
    EXPECT_EQ(plain != nullptr, c.accepted);
    EXPECT_EQ(with_callback != nullptr, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(On([&] { return executor_->IsTimerRepeat(plain); }),
                c.mode != TIMER_MODE_ONE_SHOT);
      if (long_range) {
        executor_->StopTimer(plain);
        executor_->StopTimer(with_callback);
      }
    } else {
      EXPECT_EQ(kq_test::CountLogs(kError, "Invalid param"), 2u);
    }
  }
  EXPECT_EQ(On([&] {
              return executor_->StartTimer(milliseconds(5), TIMER_MODE_ONE_SHOT,
                                           std::function<void()>());
            }),
            nullptr);
  EXPECT_TRUE(kq_test::HasLog(kError, "StartTimer", "Invalid param"));
}

TEST_F(TimerModes, StartingOffTheExecutorsThreadIsRefused) {
  EXPECT_EQ(executor_->StartTimer(nullptr, milliseconds(5), TIMER_MODE_REPEAT),
            nullptr);
  EXPECT_EQ(executor_->StartTimer(milliseconds(5), TIMER_MODE_REPEAT, [] {}),
            nullptr);
  EXPECT_EQ(
      kq_test::CountLogs(kError, "StartTimer MUST be called by this-thread"),
      2u);
}

TEST_F(TimerModes, CallbackRunsOnTheExecutorThreadInsteadOfOnTimer) {
  std::atomic<bool> own_thread{false};
  kq_test::Notification fired;
  ASSERT_NE(On([&] {
              return executor_->StartTimer(
                  milliseconds(1), TIMER_MODE_ONE_SHOT, [&] {
                    own_thread = executor_->IsThisThread();
                    fired.Notify();
                  });
            }),
            nullptr);
  ASSERT_TRUE(fired.WaitFor());
  EXPECT_TRUE(own_thread.load());
  EXPECT_EQ(executor_->timer_calls.load(), 0);
}

TEST_F(TimerModes, PlainFormsNotifyOnTimerWithTheirParam) {
  int one = 0, rep = 0;
  ASSERT_NE(On([&] {
              return executor_->StartTimer(&one, milliseconds(1),
                                           TIMER_MODE_ONE_SHOT);
            }),
            nullptr);
  const void* id = On([&] {
    return executor_->StartTimer(&rep, milliseconds(1), TIMER_MODE_REPEAT);
  });
  ASSERT_NE(id, nullptr);
  for (int i = 0; i < 1000 && HookCalls() < 4; ++i) kq_executor::X_Sleep(5);
  executor_->StopTimer(id);
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
  EXPECT_GE(HookCalls(), 4u);
}

TEST_F(TimerModes, CallbackStoppingItsOwnTimerGetsNoFurtherCallsAndIsReleased) {
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  auto stamps = std::make_shared<Stamps>();
  auto id = std::make_shared<const void*>(nullptr);
  ASSERT_TRUE(kq_test::RunOn(*executor_, [&] {
    *id = executor_->StartTimer(
        milliseconds(1), TIMER_MODE_REPEAT,
        [this, stamps, id, captured = std::move(captured)] {
          stamps->Add();
          if (++*captured == 3) executor_->StopTimer(*id);
        });
  }));
  ASSERT_NE(*id, nullptr);
  ASSERT_TRUE(stamps->count.WaitFor(3));
  // Well past several more periods: nothing more, and the callback is gone.
  kq_executor::X_Sleep(30);
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
  EXPECT_EQ(stamps->count.Value(), 3);
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(On([&] { return executor_->IsTimerRepeat(*id); }));
}

TEST_F(TimerModes, OneShotCallbackIsReleasedAndItsRecordReusedWithoutIt) {
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  kq_test::Notification fired;
  const void* first = On([&] {
    return executor_->StartTimer(
        milliseconds(0), TIMER_MODE_ONE_SHOT,
        [&fired, captured = std::move(captured)] { fired.Notify(); });
  });
  ASSERT_TRUE(fired.WaitFor());
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
  EXPECT_TRUE(watch.expired());
  // The pooled record comes back under the same id for a plain timer, which
  // notifies OnTimer(), not the old callback.
  int param = 0;
  const void* second = On([&] {
    return executor_->StartTimer(&param, milliseconds(0), TIMER_MODE_ONE_SHOT);
  });
  EXPECT_EQ(second, first);
  for (int i = 0; i < 1000 && HookCalls() < 1; ++i) kq_executor::X_Sleep(5);
  EXPECT_EQ(HookCalls(), 1u);
}

TEST_F(TimerModes, QuitReleasesTheCallbacksOfActiveTimers) {
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  ASSERT_NE(On([&] {
              return executor_->StartTimer(milliseconds(60000),
                                           TIMER_MODE_REPEAT,
                                           [captured = std::move(captured)] {});
            }),
            nullptr);
  EXPECT_FALSE(watch.expired());
  executor_->Quit();
  ASSERT_TRUE(executor_->exited.WaitFor());
  EXPECT_TRUE(watch.expired());
}

// Period 40 ms, notification 12 ms: on the fixed grid the tenth notification
// is due at 400 ms; counted from each notification's end it could come no
// earlier than 40 + 9 x 52 = 508 ms. The period leaves room for slow runs
// (valgrind, qemu) to keep the grid.
TEST_F(TimerModes, FixedRateKeepsItsGridWhereRepeatDrifts) {
  struct Run {
    explicit Run(TimerMode m) : mode(m) {}
    TimerMode mode;
    std::shared_ptr<Stamps> stamps = std::make_shared<Stamps>();
    steady_clock::time_point start;
    const void* id = nullptr;
  };
  Run runs[] = {Run(TIMER_MODE_FIXED_RATE), Run(TIMER_MODE_REPEAT)};
  for (Run& run : runs) {
    ASSERT_TRUE(kq_test::RunOn(*executor_, [&] {
      run.start = steady_clock::now();
      std::shared_ptr<Stamps> stamps = run.stamps;
      run.id = executor_->StartTimer(milliseconds(40), run.mode, [stamps] {
        stamps->Add();
        kq_executor::X_Sleep(12);
      });
    }));
    ASSERT_TRUE(run.stamps->count.WaitFor(10, std::chrono::seconds(30)));
    executor_->StopTimer(run.id);
    ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
  }
  const auto tenth = [](Run& run) {
    return std::chrono::duration_cast<milliseconds>(run.stamps->Get()[9] -
                                                    run.start);
  };
  EXPECT_GE(tenth(runs[0]), milliseconds(400));
  EXPECT_LT(tenth(runs[0]), milliseconds(490));
  EXPECT_GE(tenth(runs[1]), milliseconds(508));
}

// The first notification (due at 10 ms) holds the loop for 55 ms, past the
// grid points 20 to 60 ms. They are coalesced into one notification at once
// (about 65 ms); the next come on the grid at 70 and 80 ms instead of a
// burst of five at 65 ms.
TEST_F(TimerModes, FixedRateCoalescesPeriodsMissedWhileTheLoopWasBusy) {
  auto stamps = std::make_shared<Stamps>();
  steady_clock::time_point start;
  const void* id = nullptr;
  ASSERT_TRUE(kq_test::RunOn(*executor_, [&] {
    start = steady_clock::now();
    id = executor_->StartTimer(milliseconds(10), TIMER_MODE_FIXED_RATE,
                               [stamps] {
                                 stamps->Add();
                                 if (stamps->count.Value() == 1)
                                   kq_executor::X_Sleep(55);
                               });
  }));
  ASSERT_TRUE(stamps->count.WaitFor(4));
  executor_->StopTimer(id);
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
  const std::vector<steady_clock::time_point> at = stamps->Get();
  EXPECT_GE(at[1] - start, milliseconds(65));
  EXPECT_GE(at[2] - start, milliseconds(70)) << "a burst of catch-up calls";
  EXPECT_GE(at[3] - start, milliseconds(80)) << "a burst of catch-up calls";
}

TEST_F(TimerModes, WarmPlainTimersOfEveryModeAllocateNothing) {
  const TimerMode modes[] = {TIMER_MODE_ONE_SHOT, TIMER_MODE_REPEAT,
                             TIMER_MODE_FIXED_RATE};
  const auto cycle = [&](bool count) {
    ASSERT_TRUE(kq_test::RunOn(*executor_, [&] {
      kq_test::CountAllocationsOnThisThread(count);
      for (TimerMode mode : modes) {
        executor_->StopTimer(
            executor_->StartTimer(nullptr, milliseconds(60000), mode));
      }
      kq_test::CountAllocationsOnThisThread(false);
    }));
    // Let the stop jobs and the cancelled completions run.
    ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
  };
  for (int i = 0; i < 5; ++i) cycle(false);
  kq_test::ResetCountedAllocations();
  for (int i = 0; i < 20; ++i) cycle(true);
  EXPECT_EQ(kq_test::CountedAllocations(), 0u);
}

}  // namespace
