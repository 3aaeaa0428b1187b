// SPDX-License-Identifier: MIT
// Timers with a std::chrono::milliseconds interval: range, modes (one-shot,
// repeat after the notification, fixed rate with coalescing), timers that
// run their own callback, the handles that name one use of a pooled record,
// and notifications that throw.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kq_log/kq_log.h"
#include "kq_osal/executor.h"
#include "support/alloc_counter.h"
#include "support/executor_fixture.h"
#include "support/log_capture.h"
#include "support/test_executor.h"

namespace {

using kq::osal::kq_executor;
using kq::osal::kq_timer_handle;
using kq::osal::TIMER_MODE_FIXED_RATE;
using kq::osal::TIMER_MODE_ONE_SHOT;
using kq::osal::TIMER_MODE_REPEAT;
using kq::osal::TimerMode;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kError = KQ_LOG_LEVEL_ERROR;

std::string NotFound(const void* id) {
  return "timerId " + std::to_string(reinterpret_cast<uintptr_t>(id)) +
         " not found";
}

class TimerModes : public kq_test::ExecutorFixture {
 protected:
  TimerModes() : ExecutorFixture("timer_modes") {}

  void SetUp() override {
    ExecutorFixture::SetUp();
    executor_->on_timer = [this](const void*, void*) { hook_calls_.Add(); };
    Start();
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

  // Notifications of OnTimer() so far.
  size_t HookCalls() { return static_cast<size_t>(hook_calls_.Value()); }
  // Waits (bounded) until OnTimer() has been notified @p n times in all.
  bool WaitForHookCalls(size_t n) {
    return hook_calls_.WaitFor(static_cast<int>(n));
  }

 private:
  kq_test::Counter hook_calls_;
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
  EXPECT_TRUE(WaitForHookCalls(4));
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
  EXPECT_TRUE(WaitForHookCalls(1));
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

// A 100 ms fixed-rate timer behind a separate job that holds the loop for
// over a second: the expiry that comes late stands for every grid point
// passed, and the next notification waits for the next grid point instead
// of following at once. The blocking job is posted from the second
// notification, so the late one lands mid-period. The grid starts between
// `before` and `after`; the bound below is the earliest the next grid point
// can be, allowing up to kStampDelay between a notification's dispatch and
// its stamp.
TEST_F(TimerModes, FixedRateResumesOnItsGridAfterABlockedLoop) {
  constexpr milliseconds kPeriod(100);
  constexpr milliseconds kStampDelay(20);
  auto stamps = std::make_shared<Stamps>();
  steady_clock::time_point before, after;
  kq_timer_handle id;
  ASSERT_TRUE(kq_test::RunOn(*executor_, [&] {
    before = steady_clock::now();
    id = executor_->StartTimer(kPeriod, TIMER_MODE_FIXED_RATE, [this, stamps] {
      stamps->Add();
      if (stamps->count.Value() == 2) {
        executor_->Post([] { kq_executor::X_Sleep(1050); });
      }
    });
    after = steady_clock::now();
  }));
  ASSERT_TRUE(stamps->count.WaitFor(5, std::chrono::seconds(30)));
  executor_->StopTimer(id);
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
  const std::vector<steady_clock::time_point> at = stamps->Get();
  ASSERT_GE(at.size(), 5u);
  const auto ms = [](steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count() /
           1000.0;
  };
  EXPECT_GE(ms(at[2] - at[1]), 1000) << "the loop was not held";
  const auto periods_by_late = (at[2] - kStampDelay - after) / kPeriod;
  const steady_clock::time_point next_grid =
      before + kPeriod * (periods_by_late + 1);
  EXPECT_GE(ms(at[3] - next_grid), 0)
      << "a second notification at once, " << ms(at[3] - at[2]) << " ms after";
  EXPECT_GE(ms(at[4] - next_grid), 100);
}

// A handle names one use of a pooled record. Once its one-shot timer has
// notified and a later start reuses the record, a stop or query with the
// old handle is refused and leaves the new timer alone; the bare id still
// follows the pooled id's rules and reaches whichever timer holds it.
TEST_F(TimerModes, StaleHandleNeverReachesTheTimerThatReusesItsRecord) {
  for (const bool first_has_callback : {false, true}) {
    SCOPED_TRACE(first_has_callback ? "callback form" : "OnTimer form");
    kq_test::ClearLogs();
    const size_t hook_calls = HookCalls();
    kq_test::Notification first_fired;
    const kq_timer_handle first = On([&] {
      return first_has_callback
                 ? executor_->StartTimer(
                       milliseconds(0), TIMER_MODE_ONE_SHOT,
                       [&first_fired] { first_fired.Notify(); })
                 : executor_->StartTimer(nullptr, milliseconds(0),
                                         TIMER_MODE_ONE_SHOT);
    });
    ASSERT_NE(first, nullptr);
    if (first_has_callback) {
      ASSERT_TRUE(first_fired.WaitFor());
    } else {
      ASSERT_TRUE(WaitForHookCalls(hook_calls + 1));
    }

    auto second_calls = std::make_shared<kq_test::Counter>();
    const kq_timer_handle second = On([&] {
      return executor_->StartTimer(milliseconds(2), TIMER_MODE_REPEAT,
                                   [second_calls] { second_calls->Add(); });
    });
    ASSERT_EQ(second.id(), first.id()) << "the record was not reused";
    EXPECT_NE(second, first);

    executor_->StopTimer(first);
    EXPECT_FALSE(On([&] { return executor_->IsTimerRepeat(first); }));
    EXPECT_TRUE(kq_test::HasLog(kError, "StopTimer", NotFound(first.id())));
    EXPECT_TRUE(kq_test::HasLog(kError, "IsTimerRepeat", NotFound(first.id())));
    EXPECT_TRUE(On([&] { return executor_->IsTimerRepeat(second); }));
    const int calls = second_calls->Value();
    EXPECT_TRUE(second_calls->WaitFor(calls + 2)) << "the stale stop hit it";

    // The bare id: the 16-bit form's pooling.
    executor_->StopTimer(first.id());
    EXPECT_FALSE(On([&] { return executor_->IsTimerRepeat(second); }));
  }
  const kq_timer_handle none;
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(none.id(), nullptr);
}

// A notification that throws is logged as any job's exception, and its
// timer goes on as if the notification had returned: a repeating one keeps
// firing, a one-shot one gives its record back to the pool, so that the
// next start reuses it instead of building another.
TEST_F(TimerModes, ThrowingNotificationEndsLikeOneThatReturned) {
  enum Form { kSixteenBit, kChronoOnTimer, kCallback };
  struct Case {
    const char* name;
    Form form;
    TimerMode mode;
  };
  const Case cases[] = {
      {"16-bit, repeat", kSixteenBit, TIMER_MODE_REPEAT},
      {"16-bit, one-shot", kSixteenBit, TIMER_MODE_ONE_SHOT},
      {"OnTimer, repeat", kChronoOnTimer, TIMER_MODE_REPEAT},
      {"OnTimer, fixed rate", kChronoOnTimer, TIMER_MODE_FIXED_RATE},
      {"OnTimer, one-shot", kChronoOnTimer, TIMER_MODE_ONE_SHOT},
      {"callback, repeat", kCallback, TIMER_MODE_REPEAT},
      {"callback, fixed rate", kCallback, TIMER_MODE_FIXED_RATE},
      {"callback, one-shot", kCallback, TIMER_MODE_ONE_SHOT},
  };
  auto calls = std::make_shared<kq_test::Counter>();
  const auto throwing = [calls] {
    calls->Add();
    throw std::runtime_error("expiry failed");
  };
  ASSERT_TRUE(kq_test::RunOn(*executor_, [&] {
    executor_->on_timer = [throwing](const void*, void*) { throwing(); };
  }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kq_test::ClearLogs();
    const bool repeating = c.mode != TIMER_MODE_ONE_SHOT;
    const milliseconds interval(repeating ? 2 : 0);
    const auto start = [&]() -> const void* {
      return On([&]() -> const void* {
        switch (c.form) {
          case kSixteenBit:
            return executor_->StartTimer(
                nullptr, static_cast<uint16_t>(interval.count()), repeating);
          case kChronoOnTimer:
            return executor_->StartTimer(nullptr, interval, c.mode);
          case kCallback:
            break;
        }
        return executor_->StartTimer(interval, c.mode, throwing);
      });
    };
    const int before = calls->Value();
    const void* const id = start();
    ASSERT_NE(id, nullptr);
    if (repeating) {
      ASSERT_TRUE(calls->WaitFor(before + 3)) << "it stopped after a throw";
      executor_->StopTimer(id);
      ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
      EXPECT_GE(kq_test::CountLogs(kError, "thread exception expiry failed"),
                3u);
      continue;
    }
    // Three one-shots in turn, each on the record the one before gave back.
    for (int round = 1; round <= 3; ++round) {
      ASSERT_TRUE(calls->WaitFor(before + round));
      ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
      EXPECT_EQ(kq_test::CountLogs(kError, "thread exception expiry failed"),
                static_cast<size_t>(round));
      EXPECT_FALSE(On([&] { return executor_->IsTimerRepeat(id); }));
      EXPECT_TRUE(kq_test::HasLog(kError, "IsTimerRepeat", NotFound(id)));
      if (round < 3) {
        ASSERT_EQ(start(), id) << "the record was not retired";
      }
    }
  }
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
