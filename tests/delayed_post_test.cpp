// SPDX-License-Identifier: MIT
// kq_delayed_post: a callable run on an executor after a delay, and the race
// between its run and Cancel() from other threads.
#include "kq_osal/delayed_post.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kq_log/kq_log.h"
#include "support/child_expect.h"
#include "support/executor_fixture.h"
#include "support/log_capture.h"
#include "support/test_executor.h"

using kq::osal::kq_delayed_post;
using kq_test::Counter;
using kq_test::Notification;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Sets its flag when destroyed: tells when a post let go of its callable.
struct DestroyFlag {
  explicit DestroyFlag(std::shared_ptr<Notification> n) : gone(std::move(n)) {}
  // Moving a shared_ptr leaves the source null, so a moved-from flag has nothing to signal when it
  // is destroyed.
  DestroyFlag(DestroyFlag&& other) noexcept : gone(std::move(other.gone)) {}
  DestroyFlag(const DestroyFlag&) = delete;
  ~DestroyFlag() {
    // The null check keeps a moved-from flag silent; only the object that still owns the
    // notification reports the release.
    if (gone) gone->Notify();
  }
  std::shared_ptr<Notification> gone;
};

}  // namespace

class DelayedPost : public kq_test::ExecutorFixture {
 protected:
  // The name given here reappears in the log text that the refusal test expects, "Post refused:
  // delayed has stopped", so the two must change together.
  DelayedPost() : ExecutorFixture("delayed") {}
};

TEST_F(DelayedPost, RunsOnTheExecutorThreadOnceTheDelayHasPassed) {
  Start();
  Notification ran;
  std::atomic<bool> own_thread{false};
  // Taken before Post() is called, so the measured span covers the whole delay. Only the lower
  // bound is checked, as a busy machine may run the callable later.
  const Clock::time_point posted = Clock::now();
  Clock::time_point run_at;
  kq_delayed_post post = kq_delayed_post::Post(*executor_, 60ms, [&] {
    // A plain variable is enough because it is written before Notify() and read only after
    // WaitFor() has returned.
    run_at = Clock::now();
    own_thread = executor_->IsThisThread();
    ran.Notify();
  });
  ASSERT_TRUE(post.IsValid());
  EXPECT_EQ(post.GetState(), kq::osal::DELAYED_POST_PENDING);
  ASSERT_TRUE(ran.WaitFor());
  EXPECT_TRUE(own_thread);
  EXPECT_GE(run_at - posted, 60ms);
  // The callable notifies from inside its own run, so the post can still be in the RUNNING state
  // when this thread wakes; the final state has to be waited for.
  ASSERT_TRUE(kq_test::WaitUntil(
      [&] { return post.GetState() == kq::osal::DELAYED_POST_RAN; }, 10s));
  EXPECT_EQ(post.Cancel(), kq::osal::DELAYED_POST_CANCEL_TOO_LATE);
}

TEST_F(DelayedPost, PostedFromAnyThreadBeforeRunCountsFromTheLoopStart) {
  Counter ran;
  std::vector<kq_delayed_post> posts;
  std::thread other([&] {
    posts.push_back(kq_delayed_post::Post(*executor_, 0ms, [&] { ran.Add(); }));
  });
  // Joining before the next push_back keeps the vector to one thread at a time without a lock.
  other.join();
  posts.push_back(kq_delayed_post::Post(*executor_, 1ms, [&] { ran.Add(); }));
  // Longer than both delays (0 and 1 ms), so a post whose callable could run without the loop
  // would have counted by now.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ran.Value(), 0);  // nothing runs before the loop does
  Start();
  EXPECT_TRUE(ran.WaitFor(2));
}

TEST_F(DelayedPost, CancelBeforeTheRunWinsAndTheCallableGoesUnrun) {
  Start();
  kq_test::ClearLogs();
  auto gone = std::make_shared<Notification>();
  std::atomic<bool> ran{false};
  auto flag = std::make_shared<DestroyFlag>(gone);
  kq_delayed_post post =
      kq_delayed_post::Post(*executor_, 50ms, [&ran, flag] { ran = true; });
  // Drops the test's own reference, leaving the flag to the callable. Otherwise the notification
  // could not fire while this function still held it, and the wait below would time out.
  flag.reset();
  ASSERT_TRUE(post.IsValid());
  const kq_delayed_post copy = post;  // copies name the same post
  EXPECT_EQ(post.Cancel(), kq::osal::DELAYED_POST_CANCEL_DONE);
  EXPECT_EQ(copy.GetState(), kq::osal::DELAYED_POST_CANCELLED);
  kq_delayed_post again = copy;
  // The first cancel already decided the post, and that decision is visible through every copy. A
  // repeat therefore reports NOTHING, while TOO_LATE is the answer for a post whose run has begun.
  EXPECT_EQ(again.Cancel(), kq::osal::DELAYED_POST_CANCEL_NOTHING);
  // The timer expires unseen and lets go of the callable.
  ASSERT_TRUE(gone->WaitFor(10s));
  EXPECT_FALSE(ran);
  // Quietly: no stale timer completion or other error line.
  for (const kq_test::LogRecord& r : kq_test::Logs()) {
    EXPECT_NE(r.level, KQ_LOG_LEVEL_ERROR) << r.text;
  }
}

TEST_F(DelayedPost, CancelWhileTheCallableRunsIsTooLate) {
  Start();
  Notification running;
  Notification release;
  kq_delayed_post post = kq_delayed_post::Post(*executor_, 0ms, [&] {
    running.Notify();
    // Blocking here holds the post in the RUNNING state while the test thread looks at it. The
    // wait is bounded so that the loop's thread is not held for ever.
    release.WaitFor(10s);
  });
  ASSERT_TRUE(running.WaitFor());
  EXPECT_EQ(post.GetState(), kq::osal::DELAYED_POST_RUNNING);
  EXPECT_EQ(post.Cancel(), kq::osal::DELAYED_POST_CANCEL_TOO_LATE);
  release.Notify();
  ASSERT_TRUE(kq_test::WaitUntil(
      [&] { return post.GetState() == kq::osal::DELAYED_POST_RAN; }, 10s));
}

// Exactly one side wins each race: a post either runs or is cancelled,
// never both and never neither.
TEST_F(DelayedPost, RacingCancelsAndRunsDecideEachPostOnce) {
  Start();
  constexpr int kPosts = 2000;
  // Atomics can be neither copied nor moved, so the vector is built at its full size and never
  // grows.
  std::vector<std::atomic<int>> runs(kPosts);
  std::vector<kq_delayed_post> posts;
  posts.reserve(kPosts);
  for (int i = 0; i < kPosts; ++i) {
    // Delays cycle through 0, 1 and 2 ms (posts 3, 4 and 5 get 0, 1 and 2 again), so some posts
    // can come due while others are still being posted or cancelled.
    posts.push_back(kq_delayed_post::Post(*executor_,
                                          std::chrono::milliseconds(i % 3),
                                          [&runs, i] { ++runs[i]; }));
  }
  std::vector<int> cancel_results(kPosts);
  std::thread canceller([&] {
    for (int i = 0; i < kPosts; ++i) cancel_results[i] = posts[i].Cancel();
  });
  canceller.join();
  for (int i = 0; i < kPosts; ++i) {
    SCOPED_TRACE(i);
    if (cancel_results[i] == kq::osal::DELAYED_POST_CANCEL_DONE) {
      EXPECT_EQ(posts[i].GetState(), kq::osal::DELAYED_POST_CANCELLED);
    } else {
      // Each post is valid and cancelled once, so NOTHING would be an error here. TOO_LATE may
      // mean that the callable is still running, hence the wait for RAN.
      ASSERT_EQ(cancel_results[i], kq::osal::DELAYED_POST_CANCEL_TOO_LATE);
      ASSERT_TRUE(kq_test::WaitUntil(
          [&] { return posts[i].GetState() == kq::osal::DELAYED_POST_RAN; },
          10s));
    }
  }
  // Every post due by now has been decided; a cancelled one never runs.
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
  // Outlasts the longest delay of 2 ms, so a cancelled post that wrongly ran would have come due
  // before the second job passes through the loop and the counts are read.
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
  for (int i = 0; i < kPosts; ++i) {
    const bool cancelled =
        cancel_results[i] == kq::osal::DELAYED_POST_CANCEL_DONE;
    EXPECT_EQ(runs[i].load(), cancelled ? 0 : 1) << i;
  }
}

TEST_F(DelayedPost, ThrowingCallableIsLoggedAndTheLoopRunsOn) {
  Start();
  // A throw still ends the run: the state must reach RAN, and a later job must still get through
  // the loop.
  kq_delayed_post post = kq_delayed_post::Post(
      *executor_, 0ms, [] { throw std::runtime_error("late failure"); });
  ASSERT_TRUE(kq_test::WaitForLogText("thread exception late failure"));
  ASSERT_TRUE(kq_test::WaitUntil(
      [&] { return post.GetState() == kq::osal::DELAYED_POST_RAN; }, 10s));
  EXPECT_TRUE(kq_test::RunOn(*executor_, [] {}));
}

TEST_F(DelayedPost, RefusalsGiveAnEmptyHandleAndOneLine) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
  };
  // Each delay lies 1 ms outside the accepted range, one below zero and one above the maximum.
  const Case cases[] = {
      {"negative delay", -1ms},
      {"beyond the longest delay", kq_delayed_post::kMaxDelay + 1ms},
  };
  Start();
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));  // its start line is out
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kq_test::ClearLogs();
    bool ran = false;
    kq_delayed_post post =
        kq_delayed_post::Post(*executor_, c.delay, [&ran] { ran = true; });
    EXPECT_FALSE(post.IsValid());
    EXPECT_EQ(kq_test::CountLogs(KQ_LOG_LEVEL_ERROR, "Invalid param"), 1u);
    // Together with the count above, this rules out an extra line at any level.
    EXPECT_EQ(kq_test::Logs().size(), 1u);
    EXPECT_EQ(post.Cancel(), kq::osal::DELAYED_POST_CANCEL_NOTHING);
    // An empty handle reads as CANCELLED although nobody cancelled it.
    EXPECT_EQ(post.GetState(), kq::osal::DELAYED_POST_CANCELLED);
  }
  QuitAndJoin();
  kq_test::ClearLogs();
  // A delay of 0 ms is valid, as other cases show, so this refusal comes from the stopped executor
  // alone.
  kq_delayed_post late = kq_delayed_post::Post(*executor_, 0ms, [] {});
  EXPECT_FALSE(late.IsValid());
  EXPECT_EQ(kq_test::CountLogs(KQ_LOG_LEVEL_ERROR,
                               "Post refused: delayed has stopped"),
            1u);
  EXPECT_EQ(kq_test::Logs().size(), 1u);
}

// A post still waiting when its executor quits never runs; its callable
// goes with the executor's timers, and a cancel then is quiet.
TEST_F(DelayedPost, PendingPostOfAQuitExecutorNeverRunsAndLetsGo) {
  Start();
  auto gone = std::make_shared<Notification>();
  auto flag = std::make_shared<DestroyFlag>(gone);
  std::atomic<bool> ran{false};
  // Ten minutes keeps the timer from expiring during the test, so only the quit can release the
  // callable.
  kq_delayed_post post =
      kq_delayed_post::Post(*executor_, 10min, [&ran, flag] { ran = true; });
  flag.reset();
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));  // the timer is armed
  EXPECT_FALSE(gone->HasBeenNotified());
  QuitAndJoin();
  // Checked without waiting: the callable must be gone by the time the join returns.
  EXPECT_TRUE(gone->HasBeenNotified());
  kq_test::ClearLogs();
  // Quitting releases the callable but leaves the post undecided, which is why the first cancel
  // afterwards still reports DONE.
  EXPECT_EQ(post.GetState(), kq::osal::DELAYED_POST_PENDING);
  EXPECT_EQ(post.Cancel(), kq::osal::DELAYED_POST_CANCEL_DONE);
  EXPECT_TRUE(kq_test::Logs().empty());
  executor_.reset();
  EXPECT_FALSE(ran);
  // The handle outlives the executor safely.
  EXPECT_EQ(post.Cancel(), kq::osal::DELAYED_POST_CANCEL_NOTHING);
}
