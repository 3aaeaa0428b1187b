// SPDX-License-Identifier: MIT
#include "kq_osal/event.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "support/test_executor.h"

using kq::osal::kq_event;
using kq_test::Counter;
using kq_test::Notification;
using kq_test::TestExecutor;

namespace {

// An event on a loop that the test drives itself with poll(), so that what
// has run is known exactly at every step.
class Event : public ::testing::Test {
 protected:
  // Runs every ready completion. A loop without pending waits counts as
  // stopped once it ran dry, so it is restarted first.
  void Poll() {
    io.restart();
    io.poll();
  }
  // Registers wait @p id, recording its id and error code when it runs.
  void Wait(kq_event& on, int id, int result = 0) {
    on.async_wait([this, id, result](const std::error_code& ec) {
      woken.push_back(id);
      codes.push_back(ec);
      return result;
    });
  }
  void ExpectAllAborted() {
    for (const std::error_code& ec : codes) {
      EXPECT_EQ(ec, asio::error::operation_aborted);
    }
  }

  asio::io_context io;
  std::vector<int> woken;
  std::vector<std::error_code> codes;
  kq_event event{io};
};

TEST_F(Event, NotifyOneWakesTheOldestWaitOnly) {
  Wait(event, 1);
  Wait(event, 2);
  Wait(event, 3);
  event.notify_one();
  Poll();
  EXPECT_EQ(woken, std::vector<int>{1});
  event.notify_one();
  Poll();
  EXPECT_EQ(woken, (std::vector<int>{1, 2}));
  ExpectAllAborted();
}

// The callbacks' results differ on purpose: none may change what runs.
TEST_F(Event, NotifyAllWakesEveryWaitInRegistrationOrder) {
  Wait(event, 1, -1);
  Wait(event, 2, 0);
  Wait(event, 3, 1);
  event.notify_all();
  Poll();
  EXPECT_EQ(woken, (std::vector<int>{1, 2, 3}));
  ExpectAllAborted();
  event.notify_all();
  Poll();
  EXPECT_EQ(woken.size(), 3u);
}

TEST_F(Event, NotificationWithoutWaiterLeavesNoTrace) {
  event.notify_one();
  event.notify_all();
  Wait(event, 1);
  Poll();
  EXPECT_TRUE(woken.empty());
  event.notify_one();
  Poll();
  EXPECT_EQ(woken, std::vector<int>{1});
}

TEST_F(Event, CallbackThatWaitsAgainWaitsForTheNextNotification) {
  int calls = 0;
  std::function<int(const std::error_code&)> again =
      [&](const std::error_code&) {
        if (++calls == 1) event.async_wait(again);
        return 0;
      };
  event.async_wait(again);
  event.notify_all();
  Poll();
  EXPECT_EQ(calls, 1);
  Poll();
  EXPECT_EQ(calls, 1);
  event.notify_one();
  Poll();
  EXPECT_EQ(calls, 2);
}

TEST_F(Event, NeverWakesByItself) {
  Wait(event, 1);
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(woken.empty());
}

TEST_F(Event, NotificationOnTheLoopThreadRunsNoCallbackInline) {
  Wait(event, 1);
  bool woken_inside_notify = true;
  asio::post(io, [&] {
    event.notify_all();
    woken_inside_notify = !woken.empty();
  });
  Poll();
  EXPECT_FALSE(woken_inside_notify);
  EXPECT_EQ(woken, std::vector<int>{1});
}

TEST_F(Event, LastCopyGoneCompletesPendingWaitsWithOperationAborted) {
  {
    kq_event local(io);
    kq_event copy = local;
    Wait(local, 1);
    Wait(copy, 2);
  }
  EXPECT_TRUE(woken.empty()) << "completions run on the loop, not inline";
  Poll();
  EXPECT_EQ(woken, (std::vector<int>{1, 2}));
  ExpectAllAborted();
}

TEST_F(Event, CopiesShareOneState) {
  auto original = std::make_unique<kq_event>(io);
  kq_event copy = *original;
  Wait(*original, 1);
  original.reset();
  Poll();
  EXPECT_TRUE(woken.empty()) << "the copy keeps the wait pending";
  copy.notify_one();
  Poll();
  EXPECT_EQ(woken, std::vector<int>{1});
}

TEST_F(Event, EmptyCallbackRaisesBadFunctionCallOnTheLoop) {
  event.async_wait(nullptr);
  event.notify_one();
  io.restart();
  EXPECT_THROW(io.poll(), std::bad_function_call);
}

// Bound to an executor: callbacks run on its thread, whichever thread
// registers and notifies.
TEST(EventOnExecutor, CallbacksRunOnTheExecutorThread) {
  auto executor = std::make_shared<TestExecutor>("event");
  executor->Run();
  {
    kq_event event(*executor);
    std::atomic<bool> on_executor{false};
    std::error_code code;
    Notification done;
    event.async_wait([&](const std::error_code& ec) {
      on_executor = executor->IsThisThread();
      code = ec;
      done.Notify();
      return 0;
    });
    std::thread notifier([&] { event.notify_one(); });
    notifier.join();
    ASSERT_TRUE(done.WaitFor());
    EXPECT_TRUE(on_executor.load());
    EXPECT_EQ(code, asio::error::operation_aborted);
  }
  executor->Quit();
  ASSERT_TRUE(executor->exited.WaitFor());
  executor->Join();
}

// Each thread registers a wait and then notifies. Every notification begins
// after its own thread's registration, so every wait must be woken: a
// registration lost to a concurrent notification leaves one pending, and a
// wait woken twice shows up in its count.
class EventConcurrency : public ::testing::TestWithParam<bool> {};

TEST_P(EventConcurrency, EveryWaitRegisteredBeforeANotificationIsWokenOnce) {
  const bool notify_all = GetParam();
  constexpr int kThreads = 8;
  constexpr int kWaitsPerThread = 2000;
  constexpr int kTotal = kThreads * kWaitsPerThread;

  // Written on the executor's thread only; read after `woken` synchronises.
  std::vector<int> hits(kTotal, 0);
  Counter woken;
  auto executor = std::make_shared<TestExecutor>("event-stress");
  executor->Run();
  {
    kq_event event(*executor);
    Notification go;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        go.WaitFor();
        for (int i = 0; i < kWaitsPerThread; ++i) {
          const int id = t * kWaitsPerThread + i;
          event.async_wait([&hits, &woken, id](const std::error_code& ec) {
            if (ec == asio::error::operation_aborted) ++hits[id];
            woken.Add();
            return 0;
          });
          if (notify_all) {
            event.notify_all();
          } else {
            event.notify_one();
          }
        }
      });
    }
    go.Notify();
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(woken.WaitFor(kTotal, std::chrono::seconds(30)))
        << "woken " << woken.Value() << " of " << kTotal;
  }
  // The event is gone: any wait still pending has been cancelled now, and
  // its completion runs before the quit job.
  executor->Quit();
  ASSERT_TRUE(executor->exited.WaitFor(std::chrono::seconds(30)));
  executor->Join();
  EXPECT_EQ(woken.Value(), kTotal);
  int wrong = 0;
  for (int h : hits) wrong += h != 1;
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Notifications, EventConcurrency, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "NotifyAll" : "NotifyOne";
                         });

}  // namespace
