// SPDX-License-Identifier: MIT
// kq_executor::Post(): any callable as a job, in Invoke()'s queue.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kq_log/kq_log.h"
#include "kq_osal/executor.h"
#include "support/alloc_counter.h"
#include "support/child_expect.h"
#include "support/child_process.h"
#include "support/executor_fixture.h"
#include "support/heap_in_use.h"
#include "support/log_capture.h"
#include "support/test_executor.h"

using kq::osal::kq_mq_msg;
using kq_test::Counter;
using kq_test::Notification;
using kq_test::TestExecutor;

class Post : public kq_test::ExecutorFixture {
 protected:
  Post() : ExecutorFixture("post") {}
};

// The concurrency cases of the same fixture, under the suite name the
// stress runs select (...Concurrency).
using PostConcurrency = Post;

TEST_F(Post, RunsOnTheExecutorThreadInOneQueueWithInvoke) {
  Start();
  std::vector<int> order;  // executor's thread only
  std::atomic<bool> on_own_thread{true};
  Counter done;
  constexpr int kJobs = 200;
  for (int i = 0; i < kJobs; ++i) {
    if (i % 2 == 0) {
      ASSERT_TRUE(executor_->Post([&, i] {
        on_own_thread = on_own_thread && executor_->IsThisThread();
        order.push_back(i);
        done.Add();
      }));
    } else {
      ASSERT_EQ(executor_->Invoke(
                    [&, i](const kq_mq_msg&) {
                      order.push_back(i);
                      done.Add();
                      return 0;
                    },
                    kq_mq_msg{}),
                0);
    }
  }
  ASSERT_TRUE(done.WaitFor(kJobs));
  EXPECT_TRUE(on_own_thread);
  ASSERT_TRUE(kq_test::RunOn(*executor_, [&] {
    ASSERT_EQ(order.size(), static_cast<size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(order[i], i);
  }));
}

TEST_F(Post, NeverRunsInlineOnTheExecutorsOwnThread) {
  Start();
  std::vector<std::string> steps;
  Notification done;
  ASSERT_TRUE(executor_->Post([&] {
    steps.push_back("outer begins");
    executor_->Post([&] {
      steps.push_back("inner");
      done.Notify();
    });
    steps.push_back("outer ends");
  }));
  ASSERT_TRUE(done.WaitFor());
  EXPECT_EQ(steps,
            (std::vector<std::string>{"outer begins", "outer ends", "inner"}));
}

TEST_F(Post, JobPostedBeforeRunRunsAfterThreadInit) {
  std::atomic<int> init_calls_seen{-1};
  Notification done;
  ASSERT_TRUE(executor_->Post([&] {
    init_calls_seen = executor_->init_calls.load();
    done.Notify();
  }));
  Start();
  ASSERT_TRUE(done.WaitFor());
  EXPECT_EQ(init_calls_seen.load(), 1);
}

TEST_F(Post, MoveOnlyCallablesAreAcceptedAndReleasedAfterTheirRun) {
  Start();
  auto owned = std::make_unique<int>(7);
  std::weak_ptr<int> watch;
  auto shared = std::make_shared<int>(8);
  watch = shared;
  std::atomic<int> sum{0};
  Notification done;
  ASSERT_TRUE(executor_->Post(
      [owned = std::move(owned), shared = std::move(shared), &sum, &done] {
        sum = *owned + *shared;
        done.Notify();
      }));
  ASSERT_TRUE(done.WaitFor());
  EXPECT_EQ(sum.load(), 15);
  // The job is destroyed on the executor's thread right after its run.
  ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
  EXPECT_TRUE(watch.expired());
}

TEST_F(Post, ThrowingJobIsLoggedReleasedAndTheLoopRunsOn) {
  Start();
  auto captured = std::make_shared<int>(1);
  std::weak_ptr<int> watch = captured;
  ASSERT_TRUE(executor_->Post([captured = std::move(captured)] {
    throw std::runtime_error("post boom");
  }));
  Notification after;
  ASSERT_TRUE(executor_->Post([&] { after.Notify(); }));
  ASSERT_TRUE(after.WaitFor());
  EXPECT_TRUE(kq_test::HasLog(KQ_LOG_LEVEL_ERROR, "ThreadProc",
                              "thread exception post boom"));
  EXPECT_TRUE(watch.expired());
}

// Once Quit() has been called, a job could run only by overtaking the quit
// job: Post() refuses at once, whether the quit job is still queued (before
// Run(), or behind a busy job) or has run, and the refused job keeps
// nothing. Before, the first two returned true for a job that never ran.
TEST_F(Post, RefusedOnceQuitWasCalled) {
  enum Moment { kBeforeRun, kWhileTheQuitJobWaits, kAfterTheLoopStopped };
  const struct {
    const char* name;
    Moment moment;
  } cases[] = {
      {"post_before_run", kBeforeRun},
      {"post_quit_waits", kWhileTheQuitJobWaits},
      {"post_stopped", kAfterTheLoopStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kq_test::ClearLogs();
    auto executor = std::make_shared<TestExecutor>(c.name);
    Notification busy;
    Notification release;
    if (c.moment != kBeforeRun) {
      executor->Run();
      ASSERT_TRUE(executor->Post([&] {
        busy.Notify();
        release.WaitFor();
      }));
      ASSERT_TRUE(busy.WaitFor());
    }
    executor->Quit();
    if (c.moment == kAfterTheLoopStopped) {
      release.Notify();
      ASSERT_TRUE(executor->exited.WaitFor());
    }
    auto captured = std::make_shared<int>(1);
    std::weak_ptr<int> watch = captured;
    std::atomic<bool> ran{false};
    EXPECT_FALSE(
        executor->Post([captured = std::move(captured), &ran] { ran = true; }));
    EXPECT_TRUE(watch.expired()) << "a refused job keeps nothing";
    EXPECT_TRUE(kq_test::HasLog(
        KQ_LOG_LEVEL_ERROR, "Post",
        "Post refused: " + std::string(c.name) + " has stopped"));
    release.Notify();
    if (c.moment == kBeforeRun) executor->Run();
    ASSERT_TRUE(executor->exited.WaitFor());
    executor->Join();
    EXPECT_FALSE(ran.load());
  }
}

// A job is one block, Asio's record included; the loop sends it home to
// the posting thread, which takes it again for a later job.
TEST_F(Post, AllocatesAtMostOneBlockPerJobAndNoneOnceWarm) {
  Start();
  Counter done;
  constexpr int kJobs = 100;
  int* const a = nullptr;
  double b = 2.0;
  for (int round = 1; round <= 2; ++round) {
    // A thread keeps as many blocks as it once had out at the same time.
    // The first round posts behind a blocked loop, so that every one of its
    // blocks is out at once: the second, posting while the loop runs, never
    // has more out than that, whatever the scheduler lets the loop do.
    Notification blocked;
    Notification release;
    if (round == 1) {
      ASSERT_TRUE(executor_->Post([&blocked, &release] {
        blocked.Notify();
        EXPECT_TRUE(release.WaitFor());
      }));
      ASSERT_TRUE(blocked.WaitFor());
    }
    kq_test::ResetCountedAllocations();
    kq_test::CountAllocationsOnThisThread(true);
    for (int i = 0; i < kJobs; ++i) {
      executor_->Post([&done, a, b, i] {
        if (a == nullptr && b > 1.0 && i >= 0) done.Add();
      });
    }
    kq_test::CountAllocationsOnThisThread(false);
    release.Notify();
    if (round == 1) {
      EXPECT_LE(kq_test::CountedAllocations(), static_cast<size_t>(kJobs) + 1)
          << "the blocks and, in the batched lane, the record of its drain";
    } else {
      EXPECT_EQ(kq_test::CountedAllocations(), 0u)
          << "sizes: " << kq_test::CountedSizes();
    }
    ASSERT_TRUE(done.WaitFor(round * kJobs));
    // The loop gives a job's block back after the job has run (in the
    // batched lane, when the drain that ran it ends): a job that another
    // thread posts behind them (its block is that thread's), and the job
    // that it posts in turn from the loop, which runs in a later drain,
    // run once every block of the round is home.
    Notification home;
    std::thread other([this, &home] {
      EXPECT_TRUE(executor_->Post(
          [this, &home] { executor_->Post([&home] { home.Notify(); }); }));
    });
    other.join();
    ASSERT_TRUE(home.WaitFor());
  }
}

// Threads that post behind a blocked loop and end before their jobs have
// run: the blocks come home to the caches of ended threads, which keep none
// of them. Judged by the heap in use of a child process once every job has
// run and every block is home; only the live threads' caches (at most
// 256 KiB per size class each: the loop's and the child's main thread
// post a job or two) and the records of ended threads' caches may stay.
TEST(PostHeap, ShortLivedPostersLeaveNothingOnceTheirJobsHaveRun) {
  if (!kq_test::HeapInUseIsMeasured())
    GTEST_SKIP() << kq_test::kHeapNotMeasured;
  const kq_test::ChildResult child = kq_test::RunInChild(
      [] {
        constexpr int kWaves = 10;
        constexpr int kPostersPerWave = 20;
        constexpr int kJobsPerPoster = 1000;
        constexpr int kJobs = kWaves * kPostersPerWave * kJobsPerPoster;
        // One class, two live threads' caches (the loop's, this thread's).
        constexpr std::size_t kPromised = 2 * 256 * 1024;
        constexpr std::size_t kBound = 2 * kPromised + 512 * 1024;
        const auto owner = std::make_shared<TestExecutor>("heap");
        TestExecutor& executor = *owner;
        executor.Run();
        Counter done;
        Notification release;
        Notification blocked;
        KQ_CHILD_CHECK(executor.Post([&] {
          blocked.Notify();
          release.WaitFor(std::chrono::seconds(60));
        }));
        KQ_CHILD_CHECK(blocked.WaitFor());
        const std::size_t before = kq_test::HeapInUse();
        for (int wave = 0; wave < kWaves; ++wave) {
          std::vector<std::thread> posters;
          for (int p = 0; p < kPostersPerWave; ++p) {
            posters.emplace_back([&executor, &done, p] {
              // A 40-byte callable.
              const std::array<std::uint64_t, 4> payload{
                  {static_cast<std::uint64_t>(p), 2, 3, 4}};
              for (int i = 0; i < kJobsPerPoster; ++i) {
                executor.Post([&done, payload] {
                  if (payload[1] == 2) done.Add();
                });
              }
            });
          }
          for (std::thread& poster : posters) poster.join();
        }
        release.Notify();
        KQ_CHILD_CHECK(done.WaitFor(kJobs, std::chrono::seconds(60)));
        // The loop gives a job's block back after the job has run: once a
        // job posted behind them has run, every block is home.
        KQ_CHILD_CHECK(kq_test::RunOn(executor, [] {}));
        const std::size_t after = kq_test::HeapInUse();
        const std::size_t growth = after > before ? after - before : 0;
        std::fprintf(stderr, "heap in use grew by %zu bytes (bound %zu)\n",
                     growth, kBound);
        KQ_CHILD_CHECK(growth <= kBound);
        executor.Quit();
        KQ_CHILD_CHECK(executor.exited.WaitFor());
        executor.Join();
      },
      std::chrono::seconds(60 * KQ_OSAL_TEST_SLOWDOWN));
  kq_test::ExpectExitStatus(child, 0);
}

// Several producers at once: each producer's jobs run in its own order.
TEST_F(PostConcurrency, EachProducersJobsRunInItsOrder) {
  Start();
  constexpr int kProducers = 4;
  constexpr int kJobs = 2000;
  std::vector<int> last(kProducers, -1);  // executor's thread only
  std::atomic<int> out_of_order{0};
  Counter done;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kJobs; ++i) {
        executor_->Post([&, p, i] {
          if (last[p] != i - 1) ++out_of_order;
          last[p] = i;
          done.Add();
        });
      }
    });
  }
  for (std::thread& t : producers) t.join();
  ASSERT_TRUE(done.WaitFor(kProducers * kJobs, std::chrono::seconds(60)));
  EXPECT_EQ(out_of_order.load(), 0);
}

// Producers post while another thread calls Quit(): every true is a job
// that either ran or is named in the one "destroyed ... unrun" line at the
// executor's end; every false came after that producer could see the
// Quit() (its own later posts are refused too). Nothing is lost silently.
TEST_F(PostConcurrency, AcceptedJobsRunOrAreReportedWhenQuitRaces) {
  executor_.reset();           // each round has an executor of its own
  kq_test::SetLogEcho(false);  // refusal lines by the thousand
  constexpr int kRounds = 20;
  constexpr int kProducers = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    kq_test::ClearLogs();
    auto executor = std::make_shared<TestExecutor>("raced");
    executor->Run();
    std::atomic<int> accepted{0};
    std::atomic<int> ran{0};
    std::atomic<int> accepted_after_refusal{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        bool refused = false;
        for (int i = 0; i < 2000; ++i) {
          if (executor->Post([&ran] { ++ran; })) {
            ++accepted;
            if (refused) ++accepted_after_refusal;
          } else {
            refused = true;
          }
        }
      });
    }
    go = true;
    executor->Quit();
    for (std::thread& t : producers) t.join();
    ASSERT_TRUE(executor->exited.WaitFor());
    executor->Join();
    const int ran_before_end = ran.load();
    executor.reset();
    std::size_t unrun = 0;
    int lines = 0;
    for (const kq_test::LogRecord& r : kq_test::Logs()) {
      if (r.func != "~kq_executor") continue;
      ++lines;
      ASSERT_EQ(std::sscanf(r.text.c_str(), "raced destroyed %zu queued jobs",
                            &unrun),
                1)
          << r.text;
    }
    EXPECT_LE(lines, 1);
    EXPECT_EQ(ran.load(), ran_before_end) << "no job runs at destruction";
    EXPECT_EQ(static_cast<std::size_t>(accepted.load()),
              static_cast<std::size_t>(ran.load()) + unrun);
    EXPECT_EQ(accepted_after_refusal.load(), 0);
  }
  kq_test::SetLogEcho(true);
}

// The job sits after the loop's record in its block, on its own alignment;
// blocks freed on the executor's thread are reused by posts made there.
// Each shape runs once with its captures intact and is released after.
TEST_F(Post, CallablesOfEverySizeAndAlignmentRunIntactFromAnyThread) {
  // The largest alignment a job may have.
  struct alignas(__STDCPP_DEFAULT_NEW_ALIGNMENT__) MaxAligned {
    unsigned char bytes[__STDCPP_DEFAULT_NEW_ALIGNMENT__];
  };
  struct Big {
    unsigned char bytes[4096];
  };
  Start();
  struct Case {
    const char* name;
    bool from_own_thread;
  };
  const Case cases[] = {{"other thread", false}, {"own thread", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto watch_owner = std::make_shared<int>(1);
    std::weak_ptr<int> watch = watch_owner;
    std::atomic<int> bad{0};
    Counter done;
    constexpr int kRounds = 20;
    auto post_all = [&, owner = std::move(watch_owner)] {
      for (int i = 0; i < kRounds; ++i) {
        const unsigned char tag = static_cast<unsigned char>(i + 1);
        executor_->Post([&, tag, owner] {
          if (tag == 0 || owner == nullptr) ++bad;
          done.Add();
        });
        MaxAligned aligned{};
        aligned.bytes[sizeof(aligned.bytes) - 1] = tag;
        executor_->Post([&, tag, aligned, owner] {
          const auto address = reinterpret_cast<std::uintptr_t>(&aligned);
          if (address % alignof(MaxAligned) != 0 ||
              aligned.bytes[sizeof(aligned.bytes) - 1] != tag)
            ++bad;
          done.Add();
        });
        Big big{};
        big.bytes[0] = tag;
        big.bytes[sizeof(big.bytes) - 1] = tag;
        executor_->Post([&, tag, big, owner] {
          if (big.bytes[0] != tag || big.bytes[sizeof(big.bytes) - 1] != tag)
            ++bad;
          done.Add();
        });
      }
    };
    if (c.from_own_thread) {
      ASSERT_TRUE(executor_->Post(std::move(post_all)));
    } else {
      // Called from a moved-to copy that goes at once, with its reference.
      [](auto posting) { posting(); }(std::move(post_all));
    }
    ASSERT_TRUE(done.WaitFor(3 * kRounds));
    EXPECT_EQ(bad.load(), 0);
    ASSERT_TRUE(kq_test::RunOn(*executor_, [] {}));
    EXPECT_TRUE(watch.expired());
  }
}
