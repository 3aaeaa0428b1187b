// SPDX-License-Identifier: MIT
// kq_executor::Call(): a job whose result or exception comes back in a
// future, which is never left waiting for ever.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kq_log/kq_log.h"
#include "kq_osal/executor.h"
#include "support/child_expect.h"
#include "support/child_process.h"
#include "support/executor_fixture.h"
#include "support/log_capture.h"
#include "support/test_executor.h"

using kq_test::Notification;
using kq_test::TestExecutor;
using std::chrono::seconds;

namespace {

// Has to match the text that Call() logs: the own-thread test both looks for this line and counts
// it.
const char kOwnThreadLine[] =
    "Call on the executor's own thread: waiting for its future here would "
    "deadlock";

// Reads the error through a shared_future, which keeps its share of the
// result until the error has been read. std::future::get() drops its share
// before the error reaches the catch; the executor's thread, still
// unwinding the job that broke the promise, may then drop the last share and
// free the error object after this thread's read, ordered with it only by
// the reference count inside libstdc++'s exception_ptr, which
// ThreadSanitizer does not see (it reports a race on the object).
template <typename T>
bool IsBrokenPromise(std::future<T>& future) {
  if (future.wait_for(seconds(10)) != std::future_status::ready) return false;
  const std::shared_future<T> result = future.share();
  try {
    result.get();
  } catch (const std::future_error& e) {
    return e.code() == std::future_errc::broken_promise;
  }
  return false;
}

}  // namespace

class Call : public kq_test::ExecutorFixture {
 protected:
  Call() : ExecutorFixture("call") {}
};

// The concurrency cases of the same fixture, under the suite name the
// stress runs select (...Concurrency).
using CallConcurrency = Call;

TEST_F(Call, ValueComesBackFromTheExecutorsThread) {
  Start();
  std::future<int> tid =
      executor_->Call([] { return kq::osal::get_current_thread_id(); });
  // Has to be an ASSERT: it leaves the test on a timeout, before get() could block without limit.
  ASSERT_EQ(tid.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(tid.get(), executor_->GetThreadId());

  std::future<std::string> text =
      executor_->Call([s = std::string("moved")]() mutable { return s + "!"; });
  ASSERT_EQ(text.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(text.get(), "moved!");
}

TEST_F(Call, VoidCallIsReadyOnceTheJobHasRun) {
  Start();
  // A plain bool is enough, because the job writes it before the future becomes ready and the test
  // reads it only after get().
  bool ran = false;
  std::future<void> done = executor_->Call([&ran] { ran = true; });
  ASSERT_EQ(done.wait_for(seconds(10)), std::future_status::ready);
  done.get();
  EXPECT_TRUE(ran);
}

TEST_F(Call, ExceptionGoesIntoTheFutureNotTheLog) {
  Start();
  std::future<int> failed =
      executor_->Call([]() -> int { throw std::invalid_argument("bad call"); });
  ASSERT_EQ(failed.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_THROW(failed.get(), std::invalid_argument);
  // Shows that the loop outlives the throw. As jobs run one after another, it also means the
  // throwing job is over before the log is searched.
  std::future<int> next = executor_->Call([] { return 3; });
  ASSERT_EQ(next.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(next.get(), 3);
  for (const kq_test::LogRecord& r : kq_test::Logs()) {
    EXPECT_EQ(r.text.find("thread exception"), std::string::npos) << r.text;
  }
}

// Once Quit() has been called the future is ready at once, with
// broken_promise: before the quit job has run (before, such a future waited
// until the executor was destroyed, so get() hung for ever) and after it.
TEST_F(Call, RefusedOnceQuitWasCalledWithABrokenPromiseAtOnce) {
  // With false the quit job is still queued behind the busy job during Call(); with true the loop
  // has already ended.
  const struct {
    const char* name;
    bool loop_stopped;
  } cases[] = {
      {"call_quit_waits", false},
      {"call_stopped", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kq_test::ClearLogs();
    auto executor = std::make_shared<TestExecutor>(c.name);
    Notification busy;
    Notification release;
    executor->Run();
    // Holds the executor's thread until release is notified, so the quit job queued behind it
    // cannot run yet.
    ASSERT_TRUE(executor->Post([&] {
      busy.Notify();
      release.WaitFor();
    }));
    ASSERT_TRUE(busy.WaitFor());
    executor->Quit();
    if (c.loop_stopped) {
      release.Notify();
      ASSERT_TRUE(executor->exited.WaitFor());
    }
    bool ran = false;
    std::future<int> refused = executor->Call([&ran] {
      ran = true;
      return 1;
    });
    // A zero timeout only asks for the present state. In the first case the executor's thread is
    // still held by the busy job, so the refusal has to complete the future by itself.
    ASSERT_EQ(refused.wait_for(std::chrono::milliseconds(0)),
              std::future_status::ready);
    EXPECT_TRUE(IsBrokenPromise(refused));
    EXPECT_TRUE(kq_test::HasLog(
        KQ_LOG_LEVEL_ERROR, "Call",
        "Call refused: " + std::string(c.name) + " has stopped"));
    // Frees the busy job in the first case, so that the loop can reach the quit job; in the second
    // it was already notified.
    release.Notify();
    ASSERT_TRUE(executor->exited.WaitFor());
    executor->Join();
    // Read only after Join(), when no late run of the job could be missed.
    EXPECT_FALSE(ran);
  }
}

// pthread_exit() inside a Call()'s job ends the executor's thread, and only
// that thread, as it does inside a Post(): the unwind is never swallowed
// (which aborts the process), and the promise breaks as the job goes. In a
// child: the case ends a thread abruptly.
TEST_F(Call, JobThatEndsItsThreadBreaksThePromiseAndEndsOnlyTheThread) {
  const kq_test::ChildResult result = kq_test::RunInChild(
      [] {
        auto executor = std::make_shared<TestExecutor>("call_exit");
        executor->Run();
        std::future<int> ended =
            executor->Call([]() -> int { pthread_exit(nullptr); });
        KQ_CHILD_CHECK(IsBrokenPromise(ended));
        executor->Join();
        KQ_CHILD_CHECK(executor->GetState() == kq::osal::EXECUTOR_STATE_ENDED);
        std::future<int> refused = executor->Call([] { return 1; });
        KQ_CHILD_CHECK(IsBrokenPromise(refused));
        std::_Exit(0);
      },
      std::chrono::seconds(30));
  kq_test::ExpectExitStatus(result, 0);
  kq_test::ExpectNoSanitizerReport(result);
}

// Every Call() whose job the loop will never run is ready with
// broken_promise by the time Join() returns, whatever ended the loop, not
// only when the executor is destroyed: a caller that keeps the executor
// while it waits on get() never waits for ever.
TEST_F(Call, JobsTheLoopWillNeverRunAreReadyOnceJoined) {
  {
    SCOPED_TRACE("queued before Run(), OnThreadInit() refuses");
    auto refusing = std::make_shared<TestExecutor>("call_never", false,
                                                   /*init_result=*/false);
    std::future<int> never = refusing->Call([] { return 1; });
    refusing->Run();
    ASSERT_TRUE(kq_test::WaitForLog(
        [](const kq_test::LogRecord& r) {
          return r.text.find("Threadname: call_never") == 0 &&
                 r.text.find("edned") != std::string::npos;
        },
        seconds(10)));
    refusing->Join();
    ASSERT_EQ(never.wait_for(std::chrono::milliseconds(0)),
              std::future_status::ready);
    EXPECT_TRUE(IsBrokenPromise(never));
  }
  {
    SCOPED_TRACE("queued behind a job that ends the thread");
    const kq_test::ChildResult result = kq_test::RunInChild(
        [] {
          auto executor = std::make_shared<TestExecutor>("call_behind");
          executor->Run();
          Notification queued;
          KQ_CHILD_CHECK(executor->Post([&queued] {
            queued.WaitFor();
            pthread_exit(nullptr);
          }));
          std::future<int> behind = executor->Call([] { return 1; });
          queued.Notify();
          executor->Join();
          KQ_CHILD_CHECK(behind.wait_for(std::chrono::milliseconds(0)) ==
                         std::future_status::ready);
          KQ_CHILD_CHECK(IsBrokenPromise(behind));
          std::_Exit(0);
        },
        std::chrono::seconds(30));
    kq_test::ExpectExitStatus(result, 0);
  }
}

// A Call() that a Quit() from another thread overtakes (its job queued
// behind the quit job) is ready with broken_promise by the time Join() has
// returned, not only when the executor is destroyed: a caller that keeps the
// executor while it waits on get() never waits for ever.
TEST_F(CallConcurrency, OvertakenByAQuitOnAnotherThreadIsReadyOnceJoined) {
  constexpr int kRounds = 50;
  constexpr int kCalls = 300;
  kq_test::SetLogEcho(false);  // thousands of refusals
  int overtaken = 0;
  for (int round = 0; round < kRounds; ++round) {
    kq_test::ClearLogs();
    auto executor = std::make_shared<TestExecutor>("call_race");
    executor->Run();
    // The loop waits in a job, so that calls queue up on both sides of the
    // quit job.
    Notification busy;
    Notification release;
    ASSERT_TRUE(executor->Post([&] {
      busy.Notify();
      release.WaitFor();
    }));
    ASSERT_TRUE(busy.WaitFor());
    std::atomic<bool> go{false};
    std::thread quitter([&] {
      while (!go.load()) {
      }
      executor->Quit();
    });
    std::vector<std::future<int>> calls;
    calls.reserve(kCalls);
    go = true;
    for (int i = 0; i < kCalls; ++i) {
      calls.push_back(executor->Call([i] { return i; }));
    }
    quitter.join();
    release.Notify();
    ASSERT_TRUE(executor->exited.WaitFor());
    executor->Join();
    for (std::future<int>& call : calls) {
      ASSERT_EQ(call.wait_for(std::chrono::milliseconds(0)),
                std::future_status::ready)
          << "round " << round;
      try {
        call.get();
      } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
        ++overtaken;
      }
    }
  }
  kq_test::SetLogEcho(true);
  // Not a bound: a record of how often the race was met.
  RecordProperty("overtaken", overtaken);
}

TEST_F(Call, JobOfAnExecutorWhoseInitRefusedBreaksItsPromise) {
  auto refusing = std::make_shared<TestExecutor>("call_refusing", false,
                                                 /*init_result=*/false);
  // Queued before Run(), so it is not refused, but the failed init means that it never runs.
  std::future<int> never = refusing->Call([] { return 1; });
  refusing->Run();
  // Waits for the thread's closing line, so that the next Call() surely comes after the refusal
  // and not during the start.
  ASSERT_TRUE(kq_test::WaitForLog(
      [](const kq_test::LogRecord& r) {
        return r.text.find("Threadname: call_refusing") == 0 &&
               r.text.find("edned") != std::string::npos;
      },
      seconds(10)));
  // After the refusal a call is refused at once: no wait until destruction.
  std::future<int> refused = refusing->Call([] { return 2; });
  ASSERT_EQ(refused.wait_for(std::chrono::milliseconds(0)),
            std::future_status::ready);
  EXPECT_TRUE(IsBrokenPromise(refused));
  EXPECT_FALSE(refusing->Post([] {}));
  refusing->Quit();
  refusing->Join();
  // Drops the test's reference, so that the executor can go together with its unrun job; only then
  // is the first future checked.
  refusing.reset();
  EXPECT_TRUE(IsBrokenPromise(never));
}

TEST_F(Call, OnTheOwnThreadItWarnsAndNeverRunsInline) {
  Start();
  std::future<int> outer = executor_->Call([this] {
    std::future<int> inner = executor_->Call([] { return 5; });
    // Still queued behind this job: waiting here would never end.
    const bool ready_inside = inner.wait_for(std::chrono::milliseconds(0)) ==
                              std::future_status::ready;
    // An inline run would have made inner ready and given -1; a queued job gives 0.
    return ready_inside ? -1 : 0;
  });
  ASSERT_EQ(outer.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(outer.get(), 0);
  EXPECT_TRUE(kq_test::HasLog(KQ_LOG_LEVEL_ERROR, "Call", kOwnThreadLine));
  // Two calls were made, outer from the test's thread and inner from the executor's, and only
  // inner may log the line.
  EXPECT_EQ(kq_test::CountLogs(KQ_LOG_LEVEL_ERROR, kOwnThreadLine), 1u)
      << "calls from other threads do not warn";
}

TEST_F(CallConcurrency, ManyCallersEachGetTheirOwnResult) {
  Start();
  constexpr int kCallers = 4;
  constexpr int kCalls = 500;
  std::vector<std::thread> callers;
  // Each caller writes only its own element, so no lock is needed; the test reads them after the
  // joins.
  std::vector<int> wrong(kCallers, 0);
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCalls; ++i) {
        // The result is unique to caller and call, as i stays below 100000: c = 2 and i = 37 give
        // 200037. A result delivered to the wrong future would therefore show.
        std::future<int> f = executor_->Call([c, i] { return c * 100000 + i; });
        // The order matters: after a timeout the || skips get(), which would block.
        if (f.wait_for(seconds(10)) != std::future_status::ready ||
            f.get() != c * 100000 + i) {
          ++wrong[c];
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(wrong[c], 0) << "caller " << c;
}
