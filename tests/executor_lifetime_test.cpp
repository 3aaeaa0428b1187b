// SPDX-License-Identifier: MIT
// Who keeps an executor alive: its thread holds a reference of its own from
// Run() until its last hook call has returned, so the owner may drop its
// reference at any moment (at once after Run(), with timers running, after
// the loop stopped but before Join()) without a hook ever running on a
// destroyed object. Each case repeats many rounds in a child process, so a
// race shows as a crash, a sanitizer report or a timeout of that child.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "kq_osal/executor.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/test_executor.h"
#include "support/tracked_executor.h"

namespace {

using kq::osal::get_current_thread_id;
using kq_test::Notification;
using kq_test::Tombstone;
using kq_test::TrackedExecutor;
using std::chrono::seconds;

constexpr int kRounds = 200;

void ExpectCleanExit(const kq_test::ChildResult& result) {
  EXPECT_FALSE(result.timed_out) << result.output;
  EXPECT_TRUE(result.exited) << result.output;
  EXPECT_EQ(result.exit_status, 0) << result.output;
}

// Runs @p round kRounds times in a child, each with a fresh tombstone, and
// checks after each round that the executor was destroyed, after exactly
// one OnThreadExit(). @p round returns the executor's thread id (0 when the
// owner does not know it).
void RepeatInChild(
    const std::function<int(const std::shared_ptr<Tombstone>&)>& round) {
  const kq_test::ChildResult result = kq_test::RunInChild(
      [&round] {
        kq_test::SetLogEcho(false);  // hundreds of start and end lines
        for (int i = 0; i < kRounds; ++i) {
          auto tombstone = std::make_shared<Tombstone>();
          const int executor_tid = round(tombstone);
          KQ_CHILD_CHECK(tombstone->destroyed.WaitFor(seconds(30)));
          KQ_CHILD_CHECK(tombstone->exit_calls.load() == 1);
          // Whichever reference went last destroyed it: the owner's (its
          // thread had let go) or the executor thread's own.
          const int destroyed_on = tombstone->destroyed_on.load();
          KQ_CHILD_CHECK(destroyed_on == get_current_thread_id() ||
                         executor_tid == 0 || destroyed_on == executor_tid);
          kq_test::ClearLogs();
        }
      },
      seconds(150));
  ExpectCleanExit(result);
}

// Run() and at once drop the only reference while the thread is still in
// OnThreadInit(); the executor quits itself from there.
TEST(ExecutorLifecycle, DroppedRightAfterRunWhileInOnThreadInit) {
  RepeatInChild([](const std::shared_ptr<Tombstone>& tombstone) {
    auto dropped = std::make_shared<Notification>();
    auto executor = std::make_shared<TrackedExecutor>("drop-init", tombstone);
    kq::osal::kq_executor* const raw = executor.get();
    executor->on_init = [raw, dropped] {
      KQ_CHILD_CHECK(dropped->WaitFor(seconds(10)));
      raw->Quit();  // the thread's own reference keeps it alive
    };
    executor->Run();
    executor.reset();
    dropped->Notify();
    return 0;  // the thread id is not known to the owner here
  });
}

// A repeating 1 ms timer, Run(), Quit() and drop without Join(): the timer
// completions and OnThreadExit() still run on a live executor.
TEST(ExecutorLifecycle, DroppedAfterQuitWithARepeatingTimer) {
  RepeatInChild([](const std::shared_ptr<Tombstone>& tombstone) {
    auto executor = std::make_shared<TrackedExecutor>("drop-timer", tombstone);
    auto fired = std::make_shared<Notification>();
    kq::osal::kq_executor* const raw = executor.get();
    executor->on_init = [raw] { raw->StartTimer(nullptr, 1, true); };
    executor->on_timer = [fired](const void*, void*) { fired->Notify(); };
    executor->Run();
    KQ_CHILD_CHECK(fired->WaitFor(seconds(10)));
    const int tid = executor->GetThreadId();
    executor->Quit();
    executor.reset();
    return tid;
  });
}

// The loop has stopped (IsStoped()) but the thread may still be in
// OnThreadExit(): drop before Join().
TEST(ExecutorLifecycle, DroppedAfterStopBeforeJoin) {
  RepeatInChild([](const std::shared_ptr<Tombstone>& tombstone) {
    auto executor =
        std::make_shared<TrackedExecutor>("drop-stopped", tombstone);
    executor->Run();
    KQ_CHILD_CHECK(kq_test::RunOn(*executor, [] {}));
    const int tid = executor->GetThreadId();
    executor->Quit();
    for (int i = 0; i < 10000 && !executor->IsStoped(); ++i) {
      kq::osal::kq_executor::X_USleep(100);
    }
    KQ_CHILD_CHECK(executor->IsStoped());
    executor.reset();
    return tid;
  });
}

// Dropped without Quit(): the executor runs on and serves jobs; a job that
// quits it (through the pointer the application kept) ends it, and it is
// destroyed on its own thread.
TEST(ExecutorLifecycle, DroppedWithoutQuitRunsOnUntilQuit) {
  const kq_test::ChildResult result = kq_test::RunInChild(
      [] {
        auto tombstone = std::make_shared<Tombstone>();
        auto executor =
            std::make_shared<TrackedExecutor>("orphan-run", tombstone);
        const std::weak_ptr<TrackedExecutor> weak = executor;
        kq::osal::kq_executor* const raw = executor.get();
        executor->Run();
        KQ_CHILD_CHECK(kq_test::RunOn(*executor, [] {}));
        const int tid = executor->GetThreadId();
        executor.reset();
        KQ_CHILD_CHECK(!weak.expired());
        KQ_CHILD_CHECK(raw->GetState() == kq::osal::EXECUTOR_STATE_RUNNING);
        KQ_CHILD_CHECK(kq_test::RunOn(*raw, [] {}));  // still serves jobs
        // Only the thread holds it now, and only the job below stops it. The
        // job waits until Invoke() has returned: the call goes through a
        // pointer nothing else keeps alive, so the executor must outlive it.
        Notification invoked;
        KQ_CHILD_CHECK(raw->Invoke(
                           [raw, &invoked](const kq::osal::kq_mq_msg&) {
                             if (invoked.WaitFor(seconds(10))) raw->Quit();
                             return 0;
                           },
                           kq::osal::kq_mq_msg{}) == 0);
        invoked.Notify();
        KQ_CHILD_CHECK(tombstone->destroyed.WaitFor(seconds(10)));
        KQ_CHILD_CHECK(tombstone->destroyed_on.load() == tid);
        KQ_CHILD_CHECK(tombstone->exit_calls.load() == 1);
      },
      seconds(30));
  ExpectCleanExit(result);
}

// Blocking mode: the caller of Run() is the executor's thread; the owner's
// reference dropped on another thread while the loop runs does not destroy
// it under the loop: it goes when Run() returns, on the calling thread.
TEST(ExecutorLifecycle, BlockingRunKeepsTheExecutorUntilItReturns) {
  auto tombstone = std::make_shared<Tombstone>();
  auto executor =
      std::make_shared<TrackedExecutor>("blocking-drop", tombstone, true);
  kq::osal::kq_executor* const raw = executor.get();
  std::shared_ptr<TrackedExecutor>* const slot = &executor;
  ASSERT_EQ(raw->Invoke(
                [slot, raw](const kq::osal::kq_mq_msg&) {
                  slot->reset();  // the owner's only reference
                  raw->Quit();
                  return 0;
                },
                kq::osal::kq_mq_msg{}),
            0);
  raw->Run();
  ASSERT_TRUE(tombstone->destroyed.WaitFor(seconds(0)));
  EXPECT_EQ(tombstone->destroyed_on.load(), get_current_thread_id());
  EXPECT_EQ(tombstone->exit_calls.load(), 1);
}

}  // namespace
