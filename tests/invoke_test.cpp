// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kq_log/kq_log.h"
#include "kq_osal/executor.h"
#include "support/executor_fixture.h"
#include "support/log_capture.h"
#include "support/test_executor.h"

using kq::osal::kq_mq_msg;
using kq::osal::kq_mq_msg_ex;
using kq_test::Counter;
using kq_test::Notification;
using kq_test::TestExecutor;

// Checks what Invoke promises about a posted call: when it is refused, when its message is copied,
// in which order it runs, and what becomes of it after an error or a quit. The fixture tests post
// through executor_ and call Start() themselves, so a test can queue work before the loop runs.
// Handlers report through locals captured by reference, and the tests wait on a Counter or
// Notification before reading them. Those locals must therefore outlive the queued calls. The last
// test builds its own executor and posts from several threads.
class Invoke : public kq_test::ExecutorFixture {
 protected:
  Invoke() : ExecutorFixture("invoke") {}
};

// Refusal is immediate: the caller gets -1 although this test never starts the loop.
TEST_F(Invoke, EmptyFunctionIsRefusedInBothForms) {
  EXPECT_EQ(
      executor_->Invoke(std::function<int(const kq_mq_msg&)>(), kq_mq_msg{}),
      -1);
  EXPECT_EQ(executor_->Invoke(std::function<int(const kq_mq_msg_ex&)>(),
                              kq_mq_msg_ex{}),
            -1);
  EXPECT_EQ(kq_test::CountLogs(KQ_LOG_LEVEL_ERROR, "Invalid param"), 2u);
  EXPECT_TRUE(kq_test::HasLog(KQ_LOG_LEVEL_ERROR, "Invoke", "Invalid param"));
}

TEST_F(Invoke, MessageIsCopiedBeforeInvokeReturns) {
  Notification gate;
  Counter done;
  kq_mq_msg seen{};
  kq_mq_msg_ex seen_ex{};
  // Hold the loop so that both calls are still queued when the caller
  // overwrites its records.
  ASSERT_EQ(executor_->Invoke(
                [&](const kq_mq_msg&) {
                  gate.WaitFor();
                  return 0;
                },
                kq_mq_msg{}),
            0);
  kq_mq_msg msg{1, 2, 3};
  kq_mq_msg_ex msg_ex{};
  msg_ex.type = 7;
  msg_ex.length = 272;
  // The pattern wraps at 256, so data[256] is 0 again; the comparison at the end applies the same
  // cast.
  for (int i = 0; i < 272; ++i) msg_ex.data[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(executor_->Invoke(
                [&](const kq_mq_msg& m) {
                  seen = m;
                  // Counted only after the copy is stored, because the count is what lets the test
                  // go on to read it.
                  done.Add();
                  return 0;
                },
                msg),
            0);
  ASSERT_EQ(executor_->Invoke(
                [&](const kq_mq_msg_ex& m) {
                  seen_ex = m;
                  done.Add();
                  return 0;
                },
                msg_ex),
            0);
  // Both records now differ from what was posted, so a handler given a reference to the caller's
  // record would see 9s or 0xEE bytes.
  msg = kq_mq_msg{9, 9, 9};
  std::memset(&msg_ex, 0xEE, sizeof msg_ex);
  Start();
  gate.Notify();
  ASSERT_TRUE(done.WaitFor(2));
  EXPECT_EQ(seen.type, 1u);
  EXPECT_EQ(seen.param1, 2u);
  EXPECT_EQ(seen.param2, 3u);
  EXPECT_EQ(seen_ex.type, 7u);
  EXPECT_EQ(seen_ex.length, 272u);
  for (int i = 0; i < 272; ++i)
    ASSERT_EQ(seen_ex.data[i], static_cast<uint8_t>(i));
}

TEST_F(Invoke, PostFromOwnThreadRunsAfterTheCurrentJob) {
  std::vector<int> order;
  Counter done;
  Start();
  // Running the nested call inline would give 1, 3, 2. Only the nested call counts, so waiting for
  // one means both have finished, and order needs no lock because just the executor's thread
  // writes it.
  ASSERT_EQ(executor_->Invoke(
                [&](const kq_mq_msg&) {
                  order.push_back(1);
                  EXPECT_EQ(executor_->Invoke(
                                [&](const kq_mq_msg&) {
                                  order.push_back(3);
                                  done.Add();
                                  return 0;
                                },
                                kq_mq_msg{}),
                            0);
                  order.push_back(2);  // the nested call has not run yet
                  return 0;
                },
                kq_mq_msg{}),
            0);
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_EQ(order, std::vector<int>({1, 2, 3}));
}

TEST_F(Invoke, ResultAndExceptionsDoNotStopTheExecutor) {
  Counter done;
  Start();
  ASSERT_EQ(executor_->Invoke(
                [&](const kq_mq_msg&) {
                  done.Add();
                  // The result goes nowhere: Invoke has already returned 0 for the posting itself.
                  return -12345;
                },
                kq_mq_msg{}),
            0);
  ASSERT_EQ(executor_->Invoke(
                [](const kq_mq_msg_ex&) -> int {
                  throw std::runtime_error("bad message");
                },
                kq_mq_msg_ex{}),
            0);
  ASSERT_EQ(executor_->Invoke(
                [&](const kq_mq_msg&) {
                  done.Add();
                  return 0;
                },
                kq_mq_msg{}),
            0);
  // The throwing call does not count, so the second count comes from the last call. That one runs
  // after the throw, so the error is already logged when the wait ends.
  ASSERT_TRUE(done.WaitFor(2));
  EXPECT_TRUE(kq_test::HasLog(KQ_LOG_LEVEL_ERROR, "ThreadProc",
                              "thread exception bad message"));
}

// A call made after the loop stopped is accepted, never runs, and the state
// its function holds is released with the executor.
TEST_F(Invoke, CallAfterQuitNeverRunsAndIsReleased) {
  Start();
  executor_->Quit();
  // Waiting for the loop to end first makes sure that the next call is posted too late to run.
  ASSERT_TRUE(executor_->exited.WaitFor());
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> weak = held;
  std::atomic<bool> ran{false};
  EXPECT_EQ(executor_->Invoke(
                [held, &ran](const kq_mq_msg&) {
                  ran = true;
                  return 0;
                },
                kq_mq_msg{}),
            0);
  held.reset();
  EXPECT_FALSE(weak.expired());  // owned by the queued job
  // The test joins the thread itself and clears started_ to match before it destroys the executor,
  // and the queued call with it.
  executor_->Join();
  started_ = false;
  executor_.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(ran.load());
  executor_ = std::make_shared<TestExecutor>("spare");  // for TearDown
}

class InvokeConcurrency : public ::testing::Test {};

// Many producers at once: every call runs exactly once, and each producer's
// calls run in the order it made them.
TEST_F(InvokeConcurrency, ManyProducersLoseNothingAndKeepPerThreadOrder) {
  kq_test::SetLogEcho(false);
  constexpr int kProducers = 6;
  constexpr int kCalls = 5000;
  auto executor = std::make_shared<TestExecutor>("sink");
  executor->Run();
  // Starts at -1 so that sequence number 0 passes as the next one. Only the executor's thread
  // touches it until the join.
  std::vector<int> last(kProducers, -1);
  std::atomic<int> out_of_order{0};
  Counter done;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // p is copied because the loop variable moves on; the other captures stay valid since the
    // producers are joined below.
    producers.emplace_back([&, p] {
      for (int i = 0; i < kCalls; ++i) {
        // type carries the producer and param1 its sequence number, so the handler can check each
        // producer separately.
        const kq_mq_msg msg{static_cast<uint32_t>(p), static_cast<uint32_t>(i),
                            0};
        const int rc = executor->Invoke(
            [&](const kq_mq_msg& m) {
              // After 3 only 4 is accepted: a repeated 3 or a skip to 5 counts as a fault. Storing
              // the number seen keeps one gap from being counted again on later calls.
              if (static_cast<int>(m.param1) != last[m.type] + 1)
                ++out_of_order;
              last[m.type] = static_cast<int>(m.param1);
              done.Add();
              return 0;
            },
            msg);
        // A refused call is counted as a fault too, so one zero check at the end covers both.
        if (rc != 0) ++out_of_order;
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(done.WaitFor(kProducers * kCalls, std::chrono::seconds(30)));
  executor->Quit();
  ASSERT_TRUE(executor->exited.WaitFor());
  executor->Join();
  EXPECT_EQ(out_of_order.load(), 0);
  // The wait only shows that 6 * 5000 = 30000 calls arrived; the exact comparison after the join
  // also catches extra runs.
  EXPECT_EQ(done.Value(), kProducers * kCalls);
}
