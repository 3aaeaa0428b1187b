// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "kq_log/kq_log.h"
#include "kq_osal/executor.h"
#include "support/log_capture.h"

using kq::osal::get_current_thread_id;
using kq::osal::kq_loop;
using kq::osal::kq_mq_msg;
using kq::osal::TIMER_MODE_ONE_SHOT;
using kq::osal::TIMER_MODE_REPEAT;

namespace {

constexpr auto kWait = std::chrono::seconds(10);

std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Quits and joins @p loop; every wait of the tests is bounded, and Join()
// after a Quit() returns once the quit job has run.
void Stop(const std::shared_ptr<kq_loop>& loop) {
  loop->Quit();
  loop->Join();
}

TEST(Loop, CreateRunsEveryKindOfJobOnItsNamedThread) {
  auto loop = kq_loop::Create("io");
  ASSERT_NE(loop, nullptr);
  loop->Run();
  const int caller = get_current_thread_id();

  std::promise<int> invoked;
  ASSERT_EQ(loop->Invoke(
                [&invoked](const kq_mq_msg& msg) {
                  invoked.set_value(static_cast<int>(msg.param1));
                  return 0;
                },
                kq_mq_msg{0, 42, 0}),
            0);
  auto invoked_value = invoked.get_future();
  ASSERT_EQ(invoked_value.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(invoked_value.get(), 42);

  std::promise<std::string> posted;
  ASSERT_TRUE(loop->Post([&posted] { posted.set_value(ThreadName()); }));
  auto posted_name = posted.get_future();
  ASSERT_EQ(posted_name.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(posted_name.get(), "io");

  auto called = loop->Call([] { return get_current_thread_id(); });
  ASSERT_EQ(called.wait_for(kWait), std::future_status::ready);
  EXPECT_NE(called.get(), caller);

  // The callback timers are what this class is for.
  std::promise<std::string> fired;
  auto started = loop->Call([&loop, &fired] {
    return loop->StartTimer(std::chrono::milliseconds(5), TIMER_MODE_ONE_SHOT,
                            [&fired] { fired.set_value(ThreadName()); });
  });
  ASSERT_EQ(started.wait_for(kWait), std::future_status::ready);
  EXPECT_NE(started.get(), nullptr);
  auto fired_name = fired.get_future();
  ASSERT_EQ(fired_name.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(fired_name.get(), "io");

  Stop(loop);
  EXPECT_TRUE(kq_test::WaitForLog(
      [](const kq_test::LogRecord& r) {
        return r.text.rfind("Threadname: io, ThreadId: ", 0) == 0 &&
               r.text.find(" edned") != std::string::npos;
      },
      kWait));
}

TEST(Loop, BlockingModeRunsInTheCallersThreadUntilAJobQuits) {
  auto loop = kq_loop::Create("inline", /*blocking=*/true);
  ASSERT_NE(loop, nullptr);
  EXPECT_TRUE(loop->IsBlockingMode());
  int ran_on = 0;
  ASSERT_TRUE(loop->Post([&ran_on, &loop] {
    ran_on = get_current_thread_id();
    loop->Quit();
  }));
  // Run() returns once the job has quit the loop; a fault would hang here
  // until ctest's timeout.
  loop->Run();
  EXPECT_EQ(ran_on, get_current_thread_id());
}

TEST(Loop, NullNameIsRefusedWithOneLine) {
  kq_test::ClearLogs();
  EXPECT_EQ(kq_loop::Create(nullptr), nullptr);
  EXPECT_EQ(kq_test::CountLogs(KQ_LOG_LEVEL_ERROR, "Invalid param"), 1u);
  EXPECT_TRUE(kq_test::HasLog(KQ_LOG_LEVEL_ERROR, "Create", "Invalid param"));
}

// A timer that notifies OnTimer() is harmless: the default hook does
// nothing, a repeating timer is re-armed and a one-shot timer ends.
TEST(Loop, TimersThatNotifyOnTimerRunOnAndEnd) {
  auto loop = kq_loop::Create("timers");
  ASSERT_NE(loop, nullptr);
  loop->Run();
  auto started = loop->Call([&loop] {
    return std::make_pair(
        loop->StartTimer(nullptr, std::chrono::milliseconds(1),
                         TIMER_MODE_REPEAT),
        loop->StartTimer(nullptr, std::chrono::milliseconds(1),
                         TIMER_MODE_ONE_SHOT));
  });
  ASSERT_EQ(started.wait_for(kWait), std::future_status::ready);
  const auto timers = started.get();
  ASSERT_NE(timers.first, nullptr);
  ASSERT_NE(timers.second, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto state = loop->Call([&loop, &timers] {
    return std::make_pair(loop->IsTimerRepeat(timers.first),
                          loop->IsTimerRepeat(timers.second));
  });
  ASSERT_EQ(state.wait_for(kWait), std::future_status::ready);
  const auto repeat = state.get();
  EXPECT_TRUE(repeat.first);    // still active after many expiries
  EXPECT_FALSE(repeat.second);  // ended: "timerId <id> not found"
  Stop(loop);
}

}  // namespace
