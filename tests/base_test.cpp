// SPDX-License-Identifier: MIT
#include "kq_osal/base.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace kq::osal;

// Checks the basic services of the library: the error record and context of kq_base, the sleeps,
// the tick counts and the thread id. The error tests write with SetError() and read with
// GetError(), at first on one thread and then with three writers at once. The timing tests put a
// call between two readings of the steady clock and compare it with them, with loose upper bounds
// so that a slow machine does not fail them.
TEST(KqBase, FreshObjectHasNoErrorAndKeepsItsContext) {
  int value = 0;
  kq_base base(&value);
  std::string text = "stale";
  EXPECT_EQ(base.GetError(text), 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(base.GetContext(), &value);
  base.SetContext(nullptr);
  EXPECT_EQ(base.GetContext(), nullptr);
}

// The second call leaves nothing of the first: both values are replaced, not kept or appended.
TEST(KqBase, SetErrorReplacesCodeAndText) {
  kq_base base(nullptr);
  base.SetError(5, "bad");
  std::string text;
  EXPECT_EQ(base.GetError(text), 5);
  EXPECT_EQ(text, "bad");
  base.SetError(7, "worse");
  EXPECT_EQ(base.GetError(text), 7);
  EXPECT_EQ(text, "worse");
}

TEST(KqBase, NullErrorTextRecordsAnEmptyText) {
  kq_base base(nullptr);
  base.SetError(3, "x");
  // The earlier text must not survive next to the new code, so a null pointer has to clear it.
  base.SetError(4, nullptr);
  std::string text = "old";
  EXPECT_EQ(base.GetError(text), 4);
  EXPECT_EQ(text, "");
}

// Code and text always travel as one pair, also under concurrent writers.
// The writers make a fixed number of calls, so that the case takes the same
// time under valgrind, which runs one thread at a time.
TEST(KqBase, ConcurrentSetErrorNeverMixesPairs) {
  constexpr int kWrites = 20000;
  kq_base base(nullptr);
  std::atomic<int> writers_left{3};
  std::vector<std::thread> writers;
  for (int w = 1; w <= 3; ++w) {
    writers.emplace_back([&, w] {
      // Length and letter both follow from the code: writer 1 stores ten times b, writer 2 twenty
      // times c, writer 3 thirty times d. A reader can therefore tell from the code alone what the
      // text must be.
      const std::string text(static_cast<size_t>(w) * 10,
                             static_cast<char>('a' + w));
      for (int i = 0; i < kWrites; ++i) base.SetError(w, text.c_str());
      --writers_left;
    });
  }
  int reads = 0;
  int mixed = 0;
  // At least 1000 reads are made even if the writers finish early.
  while (writers_left.load() > 0 || reads < 1000) {
    std::string text;
    const int code = base.GetError(text);
    ++reads;
    // No writer has stored anything yet, so there is no pair to compare.
    if (code == 0) continue;
    if (text != std::string(static_cast<size_t>(code) * 10,
                            static_cast<char>('a' + code)))
      ++mixed;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(mixed, 0);
}

TEST(Sleep, ZeroReturnsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  sleep_ms(0);
  sleep_us(0);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(50));
}

TEST(Sleep, SleepsAtLeastTheRequestedTime) {
  // The values just above one second need both a whole second and a small rest: 1005 ms is 1 s and
  // 5 ms, 1000001 us is 1 s and 1 us.
  const struct {
    bool ms;
    unsigned value;
    std::chrono::microseconds expected;
  } cases[] = {
      {true, 30, std::chrono::milliseconds(30)},
      {true, 1005, std::chrono::milliseconds(1005)},
      {false, 20000, std::chrono::microseconds(20000)},
      {false, 1000001, std::chrono::microseconds(1000001)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto start = std::chrono::steady_clock::now();
    if (c.ms)
      sleep_ms(c.value);
    else
      sleep_us(c.value);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.expected);
    EXPECT_LT(took, c.expected + std::chrono::seconds(2));
  }
}

namespace {
// SIGUSR1 would end the process by default, and an ignored signal would not interrupt a sleep, so
// a handler that does nothing is needed.
void IgnoreSignal(int) {}
}  // namespace

// A signal that interrupts the sleep does not shorten it.
TEST(Sleep, SignalDoesNotShortenTheSleep) {
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;  // no SA_RESTART: nanosleep sees EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  const pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    // At most five signals about 40 ms apart, so they normally fall in the first 200 ms of the 300
    // ms sleep.
    for (int i = 0; i < 5 && !done.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      if (!done.load())
        pthread_kill(sleeper, SIGUSR1);  // a thread of this test
    }
  });
  const auto start = std::chrono::steady_clock::now();
  sleep_ms(300);
  const auto took = std::chrono::steady_clock::now() - start;
  done.store(true);
  interrupter.join();
  // Restored only after the interrupter has been joined, since a later signal would meet the
  // default action.
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(took, std::chrono::milliseconds(300));
}

TEST(TickCount, FollowsTheSteadyClock) {
  using namespace std::chrono;
  const uint64_t before_ms =
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch())
          .count();
  const uint64_t t64 = get_tickcount64(1);
  const uint32_t t32 = get_tickcount32(1);
  const uint64_t us = get_tick_us64();
  const uint64_t after_ms =
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch())
          .count();
  EXPECT_GE(t64, before_ms);
  EXPECT_LE(t64, after_ms);
  // The 32-bit count wraps, so differences are compared and not values. From 4294967295 to 1 the
  // unsigned difference is 2.
  EXPECT_LE(static_cast<uint32_t>(t32 - static_cast<uint32_t>(before_ms)),
            static_cast<uint32_t>(after_ms - before_ms));
  EXPECT_GE(us / 1000, before_ms);
  EXPECT_LE(us / 1000, after_ms);
  const uint64_t seconds = get_tickcount64(1000);
  EXPECT_GE(seconds, before_ms / 1000);
  // The count is read after after_ms was taken, so it may already be in the next second.
  EXPECT_LE(seconds, after_ms / 1000 + 1);
  EXPECT_EQ(get_tickcount32(1000),
            static_cast<uint32_t>(get_tickcount64(1000)));
}

TEST(TickCount, DivisorZeroCountsAsOne) {
  const uint64_t a = get_tickcount64(1);
  const uint64_t zero = get_tickcount64(0);
  const uint64_t b = get_tickcount64(1);
  // Lying between two plain millisecond readings shows that zero neither traps nor changes the
  // unit.
  EXPECT_GE(zero, a);
  EXPECT_LE(zero, b);
  const uint32_t z32 = get_tickcount32(0);
  EXPECT_LE(static_cast<uint32_t>(z32 - static_cast<uint32_t>(a)), 1000u);
}

TEST(ThreadId, IsTheKernelThreadId) {
  // On Linux the main thread's id equals the process id.
  EXPECT_EQ(get_current_thread_id(),
            static_cast<int>(getpid()));  // gtest's main thread
  int other = 0;
  std::thread t([&] { other = get_current_thread_id(); });
  t.join();
  EXPECT_NE(other, 0);
  EXPECT_NE(other, get_current_thread_id());
}
