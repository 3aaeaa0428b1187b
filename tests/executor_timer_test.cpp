// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kq_log/kq_log.h"
#include "kq_osal/executor.h"
#include "support/alloc_counter.h"
#include "support/executor_fixture.h"
#include "support/log_capture.h"
#include "support/test_executor.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kError = KQ_LOG_LEVEL_ERROR;

std::string NotFound(const void* id) {
  return "timerId " + std::to_string(reinterpret_cast<uintptr_t>(id)) +
         " not found";
}

// Number of level 300 lines written by TimerHandler, whatever their text.
std::size_t HandlerLines() {
  std::size_t count = 0;
  for (const kq_test::LogRecord& r : kq_test::Logs()) {
    if (r.level == kError && r.func == "TimerHandler") ++count;
  }
  return count;
}

bool WaitForHandlerNotFound(const void* id) {
  const std::string text = NotFound(id);
  return kq_test::WaitForLog(
      [&](const kq_test::LogRecord& r) {
        return r.level == kError && r.func == "TimerHandler" && r.text == text;
      },
      std::chrono::seconds(10));
}

struct Notice {
  const void* id;
  void* param;
  steady_clock::time_point at;
};

// An executor whose OnTimer records every notification once the test's own
// hook body (hook_, set before Start()) has returned.
class Timer : public kq_test::ExecutorFixture {
 protected:
  Timer() : ExecutorFixture("timer_test") {}

  void SetUp() override {
    ExecutorFixture::SetUp();
    notices_.reserve(4096);  // no allocation inside OnTimer in most tests
    executor_->on_timer = [this](const void* id, void* param) {
      const steady_clock::time_point at = steady_clock::now();
      if (hook_) hook_(id, param);
      std::lock_guard<std::mutex> lock(mutex_);
      notices_.push_back({id, param, at});
      changed_.notify_all();
    };
  }

  // Start() runs the executor; Start(param, interval, repeat) starts a timer
  // on its thread.
  using ExecutorFixture::Start;

  // Runs @p fn on the executor's thread and returns its result.
  template <typename F>
  auto On(F fn) -> decltype(fn()) {
    auto result = std::make_shared<decltype(fn())>();
    EXPECT_TRUE(kq_test::RunOn(*executor_, [result, fn] { *result = fn(); }));
    return std::move(*result);
  }

  const void* Start(void* param, uint16_t interval, bool repeat) {
    return On([this, param, interval, repeat] {
      return executor_->StartTimer(param, interval, repeat);
    });
  }

  std::vector<Notice> Notices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
  }

  int CountFor(void* param) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(param);
  }

  // Waits until @p param has been notified @p n times in all.
  bool WaitFor(void* param, int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return CountLocked(param) >= n; });
  }

  // Time of the first notification with @p param.
  steady_clock::time_point FirstAt(void* param) {
    for (const Notice& n : Notices()) {
      if (n.param == param) return n.at;
    }
    return {};
  }

  // Lets a one-shot timer of @p ms run out, so that every timer due well
  // before it has had its chance to notify by the time this returns.
  void PassTime(int ms) {
    static int sentinel;
    const int before = CountFor(&sentinel);
    ASSERT_NE(Start(&sentinel, static_cast<uint16_t>(ms), false), nullptr);
    ASSERT_TRUE(WaitFor(&sentinel, before + 1));
  }

  std::function<void(const void*, void*)> hook_;  // set before Start()

 private:
  int CountLocked(void* param) {
    int count = 0;
    for (const Notice& n : notices_) count += n.param == param ? 1 : 0;
    return count;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Notice> notices_;  // guarded by mutex_
};

TEST_F(Timer, OneShotNotifiesOnceWithItsIdAndParam) {
  int param = 0;
  Start();
  const void* id = Start(&param, 10, false);
  ASSERT_NE(id, nullptr);
  ASSERT_TRUE(WaitFor(&param, 1));
  PassTime(60);

  EXPECT_EQ(CountFor(&param), 1);
  EXPECT_EQ(Notices().front().id, id);
  EXPECT_FALSE(On([&] { return executor_->IsTimerRepeat(id); }));
  EXPECT_TRUE(kq_test::HasLog(kError, "IsTimerRepeat", NotFound(id)));
}

TEST_F(Timer, RepeatingTimerRearmsAfterEachNotification) {
  // The hook works for 30 ms; the next period of 20 ms counts from its end,
  // so notifications start at least 50 ms apart and never overlap.
  int param = 0;
  std::vector<bool> repeat_seen;
  hook_ = [&](const void* id, void* p) {
    if (p != &param) return;
    repeat_seen.push_back(executor_->IsTimerRepeat(id));
    kq::osal::sleep_ms(30);
    if (repeat_seen.size() == 3) executor_->StopTimer(id);
  };
  Start();
  const void* id = Start(&param, 20, true);
  ASSERT_TRUE(WaitFor(&param, 3));
  ASSERT_TRUE(WaitForHandlerNotFound(id));  // the re-armed wait, cancelled
  PassTime(60);

  const std::vector<Notice> notices = Notices();
  ASSERT_EQ(CountFor(&param), 3);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(notices[i].id, id);
    EXPECT_GE(notices[i].at - notices[i - 1].at, milliseconds(49)) << i;
  }
  EXPECT_EQ(repeat_seen, std::vector<bool>({true, true, true}));
}

TEST_F(Timer, IntervalBoundsAreAccepted) {
  struct Case {
    uint16_t interval;
    bool repeat;
    int notices;  // waited for before the stop; 0: none expected at all
  } const cases[] = {
      {0, false, 1}, {0, true, 3}, {65535, false, 0}, {65535, true, 0}};
  Start();
  int params[4] = {};
  for (int i = 0; i < 4; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message()
                 << c.interval << (c.repeat ? " repeat" : ""));
    const void* id = Start(&params[i], c.interval, c.repeat);
    ASSERT_NE(id, nullptr);
    if (c.notices == 0) {
      EXPECT_EQ(On([&] { return executor_->IsTimerRepeat(id); }), c.repeat);
      PassTime(20);
      EXPECT_EQ(CountFor(&params[i]), 0);
    } else {
      ASSERT_TRUE(WaitFor(&params[i], c.notices));
    }
    if (c.repeat || c.notices == 0) {
      executor_->StopTimer(id);
      ASSERT_TRUE(WaitForHandlerNotFound(id));
    }
    const int seen = CountFor(&params[i]);
    PassTime(20);
    EXPECT_EQ(CountFor(&params[i]), seen) << "notified after its stop ran";
  }
}

TEST_F(Timer, StartOffTheExecutorThreadIsRefused) {
  int refused_param = 0;
  // Before Run() and, once it runs, from the test's thread.
  EXPECT_EQ(executor_->StartTimer(&refused_param, 0, false), nullptr);
  Start();
  EXPECT_EQ(executor_->StartTimer(&refused_param, 0, true), nullptr);

  EXPECT_EQ(
      kq_test::CountLogs(kError, "StartTimer MUST be called by this-thread"),
      2u);
  EXPECT_TRUE(kq_test::HasLog(kError, "StartTimer",
                              "StartTimer MUST be called by this-thread"));
  // Nothing was registered: a due timer would have notified by now.
  PassTime(20);
  EXPECT_EQ(CountFor(&refused_param), 0);
}

// In blocking mode IsThisThread() is true on every thread, but the timer
// calls that only the executor's thread may make still test the thread that
// runs the loop: from any other thread (and before Run()) they are refused,
// and the timers are never touched by two threads at once.
TEST(TimerBlockingMode, CallsOffTheLoopThreadAreRefused) {
  kq_test::ClearLogs();
  auto executor = std::make_shared<kq_test::TestExecutor>("timer_blk", true);
  int param = 0;
  EXPECT_EQ(executor->StartTimer(&param, 10, false), nullptr);
  kq_test::Notification running;
  executor->on_init = [&running] { running.Notify(); };
  std::thread loop([&executor] { executor->Run(); });
  ASSERT_TRUE(running.WaitFor());
  EXPECT_TRUE(executor->IsThisThread());
  EXPECT_EQ(executor->StartTimer(&param, 10, true), nullptr);
  EXPECT_EQ(executor->StartTimer(&param, milliseconds(10),
                                 kq::osal::TIMER_MODE_REPEAT),
            nullptr);
  EXPECT_EQ(executor->StartTimer(milliseconds(10), kq::osal::TIMER_MODE_REPEAT,
                                 [] {}),
            nullptr);
  EXPECT_FALSE(executor->IsTimerRepeat(&param));
  EXPECT_EQ(
      kq_test::CountLogs(kError, "StartTimer MUST be called by this-thread"),
      4u);
  EXPECT_EQ(
      kq_test::CountLogs(kError, "IsTimerRepeat MUST be called by this-thread"),
      1u);
  // On the loop's thread they are taken.
  EXPECT_TRUE(kq_test::RunOn(*executor, [&] {
    EXPECT_NE(executor->StartTimer(&param, 60000, true), nullptr);
  }));
  executor->Quit();
  // Bounded: the quit job ends Run(), then the thread.
  if (!executor->exited.WaitFor()) {
    ADD_FAILURE() << "the blocking loop did not end";
    std::abort();
  }
  loop.join();
  EXPECT_EQ(executor->timer_calls.load(), 0);
}

TEST_F(Timer, IsTimerRepeatReportsTheFlagOfActiveTimersOnly) {
  Start();
  int param = 0;
  const void* repeating = Start(&param, 60000, true);
  const void* one_shot = Start(&param, 60000, false);
  const void* unknown = &param;
  struct Case {
    const void* id;
    bool expected;
    bool not_found;
  } const cases[] = {{repeating, true, false},
                     {one_shot, false, false},
                     {unknown, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(NotFound(c.id));
    kq_test::ClearLogs();
    EXPECT_EQ(On([&] { return executor_->IsTimerRepeat(c.id); }), c.expected);
    EXPECT_EQ(kq_test::HasLog(kError, "IsTimerRepeat", NotFound(c.id)),
              c.not_found);
  }

  // Off the executor's thread the query is refused without a lookup.
  kq_test::ClearLogs();
  EXPECT_FALSE(executor_->IsTimerRepeat(repeating));
  EXPECT_TRUE(kq_test::HasLog(kError, "IsTimerRepeat",
                              "IsTimerRepeat MUST be called by this-thread"));
  EXPECT_EQ(kq_test::Logs().size(), 1u);
}

TEST_F(Timer, StopFromAnotherThreadEndsNotifications) {
  int param = 0;
  Start();
  const void* id = Start(&param, 5, true);
  ASSERT_TRUE(WaitFor(&param, 2));

  executor_->StopTimer(id);
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));  // the stop job has run
  const int seen = CountFor(&param);
  // Whether the wait was pending or its completion already queued, that
  // completion finds the timer gone and says so once.
  ASSERT_TRUE(WaitForHandlerNotFound(id));
  PassTime(40);
  EXPECT_EQ(CountFor(&param), seen);
  EXPECT_EQ(HandlerLines(), 1u);
  EXPECT_FALSE(On([&] { return executor_->IsTimerRepeat(id); }));
}

TEST_F(Timer, StopInsideOnTimerEndsTheFiringTimer) {
  int repeating = 0;
  int one_shot = 0;
  hook_ = [&](const void* id, void*) { executor_->StopTimer(id); };
  Start();
  const void* repeat_id = Start(&repeating, 1, true);
  ASSERT_TRUE(WaitForHandlerNotFound(repeat_id));
  // A one-shot timer has already ended when its posted stop runs.
  const void* one_shot_id = Start(&one_shot, 1, false);
  ASSERT_TRUE(kq_test::WaitForLog(
      [&](const kq_test::LogRecord& r) {
        return r.func == "StopTimer" && r.text == NotFound(one_shot_id);
      },
      std::chrono::seconds(10)));
  PassTime(30);
  EXPECT_EQ(CountFor(&repeating), 1);
  EXPECT_EQ(CountFor(&one_shot), 1);
}

TEST_F(Timer, CancelledWaitCompletionLogsNotFound) {
  int param = 0;
  Start();
  const void* id = On([&] {
    const void* started = executor_->StartTimer(&param, 10000, false);
    executor_->StopTimer(started);
    return started;
  });
  ASSERT_TRUE(WaitForHandlerNotFound(id));
  EXPECT_EQ(CountFor(&param), 0);
  EXPECT_FALSE(kq_test::HasLog(kError, "StopTimer", NotFound(id)));
}

TEST_F(Timer, EndedRecordsAreReusedOldestFirstUnderTheSameIds) {
  int first = 0;
  int second = 0;
  Start();
  const void* a = nullptr;
  const void* b = nullptr;
  ASSERT_TRUE(kq_test::RunOn(*executor_, [&] {
    a = executor_->StartTimer(&first, 0, false);
    b = executor_->StartTimer(&second, 20, false);  // ends after a
  }));
  ASSERT_TRUE(WaitFor(&first, 1));
  ASSERT_TRUE(WaitFor(&second, 1));
  ASSERT_NE(a, b);

  EXPECT_EQ(Start(&first, 60000, false), a);
  EXPECT_EQ(Start(&second, 60000, false), b);
}

// A stop ends use 1 of a record; a start reuses the record (same id) before
// use 1's completion has run. That completion must neither notify nor end
// use 2. Both orders of the stop and the expiry are covered: a stop that
// cancels a pending wait, and a stop that runs once the expiry is already
// due (its completion may then be a success).
TEST_F(Timer, StaleCompletionDoesNotEndReusedTimer) {
  struct Case {
    const char* what;
    uint16_t first_interval;
  } const cases[] = {{"cancelled wait", 10000}, {"expiry already due", 0}};
  Start();
  int params[2][2] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kq_test::ClearLogs();
    int& stale = params[&c - cases][0];
    int& fresh = params[&c - cases][1];
    auto reused = std::make_shared<const void*>(nullptr);
    auto stale_seen_before_reuse = std::make_shared<bool>(true);
    const steady_clock::time_point begin = steady_clock::now();
    const void* a = On([&] {
      const void* id = executor_->StartTimer(&stale, c.first_interval, false);
      if (c.first_interval == 0) kq::osal::sleep_ms(5);  // now due
      executor_->StopTimer(id);
      // Queued behind the stop job, ahead of the completion it produces.
      executor_->Invoke(
          [this, id, &fresh, reused,
           stale_seen_before_reuse](const kq::osal::kq_mq_msg&) {
            *stale_seen_before_reuse =
                kq_test::HasLog(kError, "TimerHandler", NotFound(id));
            *reused = executor_->StartTimer(&fresh, 100, false);
            return 0;
          },
          kq::osal::kq_mq_msg{});
      return id;
    });
    ASSERT_TRUE(WaitForHandlerNotFound(a));
    ASSERT_TRUE(WaitFor(&fresh, 1));
    const auto fired_after = FirstAt(&fresh) - begin;
    PassTime(20);

    ASSERT_TRUE(On([&] { return *reused != nullptr; }));
    EXPECT_EQ(On([&] { return *reused; }), a) << "record not reused";
    if (c.first_interval != 0) {
      EXPECT_FALSE(On([&] { return *stale_seen_before_reuse; }))
          << "the stale completion ran before the reuse: nothing was tested";
    }
    EXPECT_EQ(CountFor(&stale), 0);
    EXPECT_EQ(CountFor(&fresh), 1);
    EXPECT_GE(fired_after, milliseconds(100)) << "fired early";
    EXPECT_EQ(HandlerLines(), 1u) << "only the stale completion is reported";
  }
}

TEST_F(Timer, TimerStartedInsideOnTimerGetsAnotherRecord) {
  int outer = 0;
  int inner = 0;
  const void* inner_id = nullptr;
  hook_ = [&](const void*, void* param) {
    if (param == &outer) inner_id = executor_->StartTimer(&inner, 0, false);
  };
  Start();
  const void* outer_id = Start(&outer, 0, false);
  ASSERT_TRUE(WaitFor(&inner, 1));

  EXPECT_EQ(CountFor(&inner), 1);
  EXPECT_NE(On([&] { return inner_id; }), nullptr);
  EXPECT_NE(On([&] { return inner_id; }), outer_id);
}

TEST_F(Timer, QuitWithActiveTimersNotifiesNothingMore) {
  int param = 0;
  Start();
  ASSERT_TRUE(kq_test::RunOn(*executor_, [&] {
    for (uint16_t ms : {30, 40, 50}) executor_->StartTimer(&param, ms, true);
    executor_->StartTimer(&param, 30, false);
    executor_->Quit();
  }));
  ASSERT_TRUE(executor_->exited.WaitFor());
  executor_->Join();
  EXPECT_TRUE(executor_->IsStoped());
  EXPECT_EQ(executor_->timer_calls.load(), 0);
  // The destroyed records' cancelled waits are never delivered either.
  EXPECT_EQ(HandlerLines(), 0u);
  executor_.reset();
  EXPECT_EQ(HandlerLines(), 0u);
}

// Once the pool holds as many records as were ever active at once, starting
// and ending timers builds no record (and allocates nothing at all on the
// executor's thread), and every id handed out is one of the pooled records.
TEST_F(Timer, PoolBuildsNoRecordOnceLargeEnough) {
  constexpr int kPeak = 5;
  int param = 0;
  Start();
  std::set<const void*> pooled;
  auto start_round = [&](bool count) {
    return On([&, count] {
      // The test's own allocation, not counted; counting stays on after
      // the job, while the timers fire and end.
      kq_test::CountAllocationsOnThisThread(false);
      std::vector<const void*> ids;
      ids.reserve(kPeak);
      kq_test::CountAllocationsOnThisThread(count);
      for (int i = 0; i < kPeak; ++i) {
        ids.push_back(executor_->StartTimer(&param, 0, false));
      }
      return ids;
    });
  };
  for (const void* id : start_round(false)) pooled.insert(id);
  ASSERT_TRUE(WaitFor(&param, kPeak));
  ASSERT_EQ(pooled.size(), static_cast<std::size_t>(kPeak));

  kq_test::ResetCountedAllocations();
  for (int round = 1; round <= 3; ++round) {
    for (const void* id : start_round(true)) {
      EXPECT_EQ(pooled.count(id), 1u) << "a new record was built";
    }
    ASSERT_TRUE(WaitFor(&param, kPeak * (round + 1)));
  }
  On([] {
    kq_test::CountAllocationsOnThisThread(false);
    return 0;
  });
  EXPECT_EQ(kq_test::CountedAllocations(), 0u);

  // Stops return records to the pool as well.
  const std::vector<const void*> long_ids = On([&] {
    std::vector<const void*> ids;
    for (int i = 0; i < kPeak; ++i) {
      ids.push_back(executor_->StartTimer(&param, 60000, true));
    }
    for (const void* id : ids) executor_->StopTimer(id);
    return ids;
  });
  for (const void* id : long_ids) EXPECT_EQ(pooled.count(id), 1u);
  for (const void* id : start_round(false)) EXPECT_EQ(pooled.count(id), 1u);
}

// A job that starts and stops a burst of timers (a state machine resetting)
// posts a stop job per timer. Once one burst of a size has run, the next
// burst of that size allocates nothing on the executor's thread: records,
// waits and stop jobs all come from pools that grew to the largest burst.
TEST_F(Timer, WarmBurstOfStartsAndStopsAllocatesNothing) {
  Start();
  int param = 0;
  std::size_t cancelled = 0;  // cancelled waits so far, one log line each
  auto burst = [&](int size) {
    kq_test::ResetCountedAllocations();
    On([&, size] {
      kq_test::CountAllocationsOnThisThread(false);
      std::vector<const void*> ids;
      ids.reserve(static_cast<std::size_t>(size));
      kq_test::CountAllocationsOnThisThread(true);
      for (int i = 0; i < size; ++i)
        ids.push_back(executor_->StartTimer(&param, 60000, false));
      for (const void* id : ids) executor_->StopTimer(id);
      kq_test::CountAllocationsOnThisThread(false);
      return 0;
    });
    const std::size_t allocations = kq_test::CountedAllocations();
    // Every stop job and every cancelled completion has run before the
    // next burst, so their blocks are back in the pools.
    cancelled += static_cast<std::size_t>(size);
    const steady_clock::time_point deadline =
        steady_clock::now() + std::chrono::seconds(10);
    while (HandlerLines() < cancelled && steady_clock::now() < deadline)
      On([] { return 0; });
    EXPECT_EQ(HandlerLines(), cancelled);
    return allocations;
  };
  const struct { int size; } cases[] = {{4}, {5}, {100}, {300}};
  for (const auto& c : cases) {
    SCOPED_TRACE("burst of " + std::to_string(c.size));
    const std::size_t cold = burst(c.size);
    // Each burst is larger than any before, so it must grow the pools: the
    // counter sees it (records, waits and stop jobs for the new timers).
    EXPECT_GT(cold, 0u);
    EXPECT_EQ(burst(c.size), 0u);
    EXPECT_EQ(burst(c.size), 0u);
  }
  EXPECT_EQ(Notices().size(), 0u);  // stopped timers never notify
}

}  // namespace
