// SPDX-License-Identifier: MIT
#include "kq_osal/semaphore.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "support/child_expect.h"
#include "support/child_process.h"
#include "support/test_executor.h"

using kq::osal::kq_semaphore;
using kq_test::Counter;
using kq_test::Notification;

namespace {

// Long enough to tell "stays blocked" apart from "returned at once" on a
// loaded machine; short enough to keep the tests quick.
constexpr std::chrono::milliseconds kStaysBlocked(100);

// Calls Wait() @p waits times on a thread of its own; the test never blocks
// on the semaphore itself, so a missing unit fails instead of hanging.
class Waiter {
 public:
  Waiter(kq_semaphore& sem, int waits) : sem_(sem), waits_(waits) {
    thread_ = std::thread([this] {
      for (int i = 0; i < waits_; ++i) {
        sem_.Wait();
        passed_.Add();
      }
    });
  }
  // Releases a waiter that is still blocked so that the join is bounded.
  ~Waiter() {
    for (int i = passed_.Value(); i < waits_; ++i) sem_.Post();
    thread_.join();
  }
  bool Passed(int n,
              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return passed_.WaitFor(n, timeout);
  }
  int PassedCount() { return passed_.Value(); }

 private:
  kq_semaphore& sem_;
  const int waits_;
  Counter passed_;
  std::thread thread_;
};

TEST(Semaphore, StartingAtZeroTryWaitTakesOnlyPostedUnits) {
  kq_semaphore sem(0);
  EXPECT_EQ(sem.TryWait(), 0);
  sem.Post();
  EXPECT_EQ(sem.TryWait(), 1);
  EXPECT_EQ(sem.TryWait(), 0);
}

TEST(Semaphore, PostAllWithoutWaiterAddsOneUnit) {
  kq_semaphore sem(0);
  sem.PostAll();
  EXPECT_EQ(sem.TryWait(), 1);
  EXPECT_EQ(sem.TryWait(), 0);
}

TEST(Semaphore, StartingAtTwoTheThirdWaitBlocksUntilTheNextPost) {
  const struct {
    const char* name;
    void (kq_semaphore::*post)();
  } cases[] = {{"Post", &kq_semaphore::Post},
               {"PostAll", &kq_semaphore::PostAll}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kq_semaphore sem(2);
    Waiter waiter(sem, 3);
    ASSERT_TRUE(waiter.Passed(2));
    EXPECT_FALSE(waiter.Passed(3, kStaysBlocked));
    (sem.*c.post)();
    EXPECT_TRUE(waiter.Passed(3));
    EXPECT_EQ(sem.TryWait(), 0);
  }
}

TEST(Semaphore, PostAllReleasesExactlyOneOfThreeWaiters) {
  kq_semaphore sem(0);
  Counter passed;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      sem.Wait();
      passed.Add();
    });
  }
  sem.PostAll();
  EXPECT_TRUE(passed.WaitFor(1));
  EXPECT_FALSE(passed.WaitFor(2, kStaysBlocked));
  EXPECT_EQ(sem.TryWait(), 0);
  // Release the other two, so that the joins are bounded.
  sem.Post();
  sem.Post();
  EXPECT_TRUE(passed.WaitFor(3));
  for (int i = passed.Value(); i < 3; ++i) sem.Post();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(sem.TryWait(), 0);
}

TEST(Semaphore, TenPostsLetTenWaitsPass) {
  kq_semaphore sem(0);
  for (int i = 0; i < 10; ++i) sem.Post();
  Waiter waiter(sem, 11);
  EXPECT_TRUE(waiter.Passed(10));
  EXPECT_FALSE(waiter.Passed(11, kStaysBlocked));
}

// Any count but zero is a unit: a negative start lets takes pass and moves
// further away from zero; only posts bring it back.
TEST(Semaphore, NegativeCountIsAvailableUntilPostsBringItToZero) {
  kq_semaphore sem(-1);
  {
    Waiter waiter(sem, 1);
    EXPECT_TRUE(waiter.Passed(1));
  }                             // count -2
  EXPECT_EQ(sem.TryWait(), 1);  // -3
  sem.Post();                   // -2
  sem.Post();                   // -1
  EXPECT_EQ(sem.TryWait(), 1);  // -2
  sem.Post();                   // -1
  sem.PostAll();                // 0
  EXPECT_EQ(sem.TryWait(), 0);
  Waiter waiter(sem, 1);
  EXPECT_FALSE(waiter.Passed(1, kStaysBlocked));
  sem.Post();
  EXPECT_TRUE(waiter.Passed(1));
}

// Passing the 32-bit range wraps the count instead of overflowing (which
// would be undefined); the wrapped count is still not zero, so a unit.
TEST(Semaphore, CountWrapsAtTheEndsOfTheRange) {
  kq_semaphore high(std::numeric_limits<int32_t>::max());
  high.Post();
  EXPECT_EQ(high.TryWait(), 1);
  EXPECT_EQ(high.TryWait(), 1);

  kq_semaphore low(std::numeric_limits<int32_t>::min());
  EXPECT_EQ(low.TryWait(), 1);
  EXPECT_EQ(low.TryWait(), 1);
}

// Posters and takers of every kind at once: every unit is taken exactly
// once. A lost unit or a lost wake-up leaves a waiter blocked; a duplicated
// unit is left over for the final TryWait().
TEST(SemaphoreConcurrency, ManyPostersAndTakersLoseAndDuplicateNoUnit) {
  constexpr int kPosters = 4;
  constexpr int kPostsPerPoster = 25000;
  constexpr int kBlockingTakers = 3;
  constexpr int kTryingTakers = 1;
  constexpr int kTakers = kBlockingTakers + kTryingTakers;
  constexpr int kUnits = kPosters * kPostsPerPoster;
  static_assert(kUnits % kTakers == 0, "units split evenly among takers");
  constexpr int kTakesPerTaker = kUnits / kTakers;

  kq_semaphore sem(0);
  Notification go;
  std::atomic<bool> give_up{false};
  Counter taken;
  std::vector<std::thread> threads;
  for (int t = 0; t < kBlockingTakers; ++t) {
    threads.emplace_back([&] {
      go.WaitFor();
      for (int i = 0; i < kTakesPerTaker; ++i) {
        sem.Wait();
        taken.Add();
      }
    });
  }
  for (int t = 0; t < kTryingTakers; ++t) {
    threads.emplace_back([&] {
      go.WaitFor();
      for (int i = 0; i < kTakesPerTaker && !give_up.load();) {
        if (sem.TryWait() == 1) {
          taken.Add();
          ++i;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (int p = 0; p < kPosters; ++p) {
    threads.emplace_back([&, p] {
      go.WaitFor();
      for (int i = 0; i < kPostsPerPoster; ++i) {
        if ((i + p) % 7 == 0) {
          sem.PostAll();
        } else {
          sem.Post();
        }
      }
    });
  }
  go.Notify();

  const bool all_taken = taken.WaitFor(kUnits, std::chrono::seconds(30));
  EXPECT_TRUE(all_taken) << "taken " << taken.Value() << " of " << kUnits;
  if (!all_taken) {
    // Free the blocked takers so that the joins below are bounded.
    give_up = true;
    for (int i = 0; i < kUnits; ++i) sem.Post();
  }
  for (std::thread& thread : threads) thread.join();
  if (all_taken) {
    EXPECT_EQ(taken.Value(), kUnits);
    EXPECT_EQ(sem.TryWait(), 0) << "a unit was duplicated";
  }
}

// A token passed around a ring of threads, each sleeping on its own
// semaphore until its neighbour posts: every post is the only one that can
// wake its sleeper, so a single lost wake-up stops the ring.
TEST(SemaphoreConcurrency, TokenRingLosesNoWakeUp) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  std::vector<std::unique_ptr<kq_semaphore>> sems;
  for (int t = 0; t < kThreads; ++t) sems.emplace_back(new kq_semaphore(0));
  std::atomic<bool> give_up{false};
  Counter laps;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      kq_semaphore& mine = *sems[static_cast<std::size_t>(t)];
      kq_semaphore& next = *sems[static_cast<std::size_t>((t + 1) % kThreads)];
      for (int round = 0; round < kRounds && !give_up.load(); ++round) {
        mine.Wait();
        // Alternate the two posts so that both wake-up paths are exercised.
        if (round % 2 == 0) {
          next.Post();
        } else {
          next.PostAll();
        }
        if (t == 0) laps.Add();
      }
    });
  }
  sems[0]->Post();
  const bool done = laps.WaitFor(kRounds, std::chrono::seconds(30));
  EXPECT_TRUE(done) << "the token stopped after " << laps.Value() << " laps";
  if (!done) {
    give_up = true;
    for (auto& sem : sems) {
      for (int i = 0; i < kThreads; ++i) sem->Post();
    }
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

// A thread woken by Post() may destroy the semaphore at once, while the
// poster is still returning: the poster must not touch the object after
// publishing its unit (AddressSanitizer reports it if it does). The rounds
// run in a child with a deadline, so a wake-up that never comes fails the
// case instead of leaving Wait() blocked for good.
TEST(SemaphoreConcurrency, WaiterMayDestroyTheSemaphoreAsSoonAsWaitReturns) {
  const kq_test::ChildResult child = kq_test::RunInChild(
      [] {
        for (int round = 0; round < 1000; ++round) {
          auto sem = std::make_unique<kq_semaphore>(0);
          kq_semaphore* raw = sem.get();
          std::thread poster([raw, round] {
            if (round % 2 == 0)
              raw->Post();
            else
              raw->PostAll();
          });
          // Half the rounds poll, which takes the unit soon after the poster
          // published it; the others sleep in Wait(). The poll yields, so
          // that a runner that serialises threads (valgrind) lets the poster
          // run.
          if (round % 4 < 2) {
            while (sem->TryWait() == 0) std::this_thread::yield();
          } else {
            sem->Wait();
          }
          sem.reset();
          poster.join();
        }
      },
      std::chrono::seconds(30 * KQ_OSAL_TEST_SLOWDOWN));
  kq_test::ExpectExitStatus(child, 0);
  kq_test::ExpectNoSanitizerReport(child);
}

TEST(SemaphoreWaitFor, TakesAvailableUnitsAndTimesOutWithoutOne) {
  struct Case {
    const char* name;
    int32_t initial;
    std::chrono::milliseconds timeout;
    int expected;
  };
  const Case cases[] = {
      {"unit there, positive timeout", 1, std::chrono::milliseconds(50), 1},
      {"unit there, zero timeout", 1, std::chrono::milliseconds(0), 1},
      {"negative count is a unit", -1, std::chrono::milliseconds(-5), 1},
      {"none, zero timeout", 0, std::chrono::milliseconds(0), 0},
      {"none, negative timeout", 0, std::chrono::milliseconds(-5), 0},
      {"none, positive timeout", 0, std::chrono::milliseconds(30), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kq_semaphore sem(c.initial);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sem.WaitFor(c.timeout), c.expected);
    const auto waited = std::chrono::steady_clock::now() - start;
    if (c.expected == 0 && c.timeout.count() > 0) {
      // The whole timeout passes, never less.
      EXPECT_GE(waited, c.timeout);
    }
    // Nothing was taken on a timeout and exactly one unit on success.
    EXPECT_EQ(sem.TryWait(), c.initial - c.expected != 0 ? 1 : 0);
  }
}

// A deadline past the steady clock's range (about 292 years of
// nanoseconds from its epoch) is no deadline: the wait lasts until a post,
// as Wait() does. The table runs in a child with a deadline of its own, so
// that a waiter that misses its post fails the case instead of hanging it.
TEST(SemaphoreWaitFor, TimeoutsBeyondTheClocksRangeWaitForAPost) {
  using Hours = std::chrono::hours;
  const struct {
    const char* name;
    std::chrono::milliseconds timeout;
  } cases[] = {
      {"milliseconds::max()", std::chrono::milliseconds::max()},
      {"300 years", Hours(24 * 365 * 300)},
      {"100 years, within the clock's range", Hours(24 * 365 * 100)},
  };
  const kq_test::ChildResult child = kq_test::RunInChild(
      [&] {
        for (const auto& c : cases) {
          std::fprintf(stderr, "case: %s\n", c.name);
          kq_semaphore sem(0);
          std::atomic<int> result{-1};
          Notification returned;
          std::thread waiter([&] {
            result = sem.WaitFor(c.timeout);
            returned.Notify();
          });
          KQ_CHILD_CHECK(!returned.WaitFor(kStaysBlocked));
          sem.Post();
          KQ_CHILD_CHECK(returned.WaitFor());
          waiter.join();
          KQ_CHILD_CHECK(result.load() == 1);
        }
      },
      std::chrono::seconds(30 * KQ_OSAL_TEST_SLOWDOWN));
  kq_test::ExpectExitStatus(child, 0);
}

// A timed wait sleeps in the kernel for the time left, seconds and
// fractions both, and wakes when it is up: a handful of voluntary context
// switches, where a sleep cut short (a timeout the kernel misreads) would
// come back at once and poll thousands of times.
TEST(SemaphoreWaitFor, ATimedWaitSleepsRatherThanPolls) {
  constexpr std::chrono::milliseconds kTimeout(1250);
  constexpr long kMostSwitches = 20;
  const auto switches = [] {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
  };
  kq_semaphore sem(0);
  const long before = switches();
  EXPECT_EQ(sem.WaitFor(kTimeout), 0);
  EXPECT_LT(switches() - before, kMostSwitches);
}

TEST(SemaphoreWaitFor, PostFromAnotherThreadEndsTheWait) {
  kq_semaphore sem(0);
  Notification waiting;
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    waiting.Notify();
    result = sem.WaitFor(std::chrono::seconds(20));
  });
  ASSERT_TRUE(waiting.WaitFor());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sem.Post();
  waiter.join();  // bounded by the 20 s timeout
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(sem.TryWait(), 0);
}

// A waiter that timed out must leave the sleeper count as it found it: a
// registration left behind would make every later post pay for a wake-up,
// and a taken-but-lost unit would block the next Wait().
TEST(SemaphoreWaitFor, TimedOutWaitersLeaveNoRegistrationAndLoseNoUnit) {
  kq_semaphore sem(0);
  std::vector<std::thread> timed;
  std::atomic<int> took{0};
  for (int i = 0; i < 4; ++i) {
    timed.emplace_back(
        [&] { took += sem.WaitFor(std::chrono::milliseconds(20)); });
  }
  for (std::thread& t : timed) t.join();
  EXPECT_EQ(took.load(), 0);
  Waiter waiter(sem, 3);
  sem.Post();
  sem.PostAll();
  sem.Post();
  EXPECT_TRUE(waiter.Passed(3));
  EXPECT_EQ(sem.TryWait(), 0);
}

TEST(SemaphoreConcurrency, TimedAndPlainWaitersShareUnitsExactly) {
  constexpr int kUnits = 20000;
  kq_semaphore sem(0);
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> takers;
  for (int i = 0; i < 4; ++i) {
    takers.emplace_back([&, i] {
      while (!done.load()) {
        if (i % 2 == 0) {
          taken += sem.WaitFor(std::chrono::milliseconds(1));
        } else if (sem.WaitFor(std::chrono::milliseconds(0)) == 1) {
          ++taken;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  std::thread poster([&] {
    for (int i = 0; i < kUnits; ++i) sem.Post();
  });
  poster.join();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (taken.load() < kUnits && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  for (std::thread& t : takers) t.join();
  EXPECT_EQ(taken.load(), kUnits);
  EXPECT_EQ(sem.TryWait(), 0);
}
