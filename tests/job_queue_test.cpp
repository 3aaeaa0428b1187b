// SPDX-License-Identifier: MIT
// kq_job_queue: the one way the library's jobs reach a loop. The loops here
// are plain io_contexts that the test runs itself, so what has run, what is
// alive and what was allocated is known at each step.
#include "foundation/job_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/block_cache.h"
#include "support/alloc_counter.h"

using kq::osal::kq_job_queue;
using kq_test::AllocationsOf;

namespace {

// Counts the live copies of a job's state, so that a test sees when the job
// has been destroyed.
struct live_count {
  explicit live_count(int* live_in) : live(live_in) { ++*live; }
  live_count(live_count&& other) noexcept : live(other.live) { ++*live; }
  live_count(const live_count&) = delete;
  ~live_count() { --*live; }

  int* live;
};

TEST(JobQueue, JobsRunOnceInOneOrderWithAsioPostsAndAreThenDestroyed) {
  asio::io_context loop;
  kq_job_queue jobs(loop);
  std::vector<std::string> order;
  int live = 0;
  jobs.Post([&order, state = live_count(&live)] { order.push_back("first"); });
  asio::post(loop, [&order] { order.push_back("asio"); });
  jobs.Post([&order] { order.push_back("last"); });
  EXPECT_EQ(live, 1) << "only the job inside its block is left";

  EXPECT_EQ(loop.run(), 3u);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "asio", "last"}));
  EXPECT_EQ(live, 0);
  EXPECT_EQ(jobs.DestroyedUnrun(), 0u);
}

// The cases that hold in both lanes run in each (the parameter: batched).
class JobQueueLanes : public ::testing::TestWithParam<bool> {
 protected:
  // @p jobs in the lane of the case.
  void InLane(kq_job_queue& jobs) const { jobs.SetBatched(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Lanes, JobQueueLanes, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& lane) {
                           return lane.param ? "Batched" : "Shared";
                         });

TEST_P(JobQueueLanes,
       AJobQueuedOnTheLoopThreadRunsAfterTheCurrentJobNeverInline) {
  asio::io_context loop;
  kq_job_queue jobs(loop);
  InLane(jobs);
  std::vector<std::string> order;
  jobs.Post([&] {
    jobs.Post([&order] { order.push_back("inner"); });
    asio::post(loop, [&order] { order.push_back("asio"); });
    order.push_back("outer done");
  });
  loop.run();
  EXPECT_EQ(order, (std::vector<std::string>{"outer done", "inner", "asio"}));
}

TEST_P(JobQueueLanes,
       JobsLeftQueuedAreDestroyedUnrunWithTheIoContextAndCounted) {
  int live = 0;
  bool ran = false;
  asio::io_context* loop = new asio::io_context;
  kq_job_queue jobs(*loop);
  InLane(jobs);
  jobs.Post([&ran, state = live_count(&live)] { ran = true; });
  jobs.QueueApplication(jobs.Make<std::function<void()>>(
      [&ran, state = std::make_shared<live_count>(&live)] { ran = true; }));
  jobs.Post([&ran, state = live_count(&live)] { ran = true; });
  loop->stop();
  EXPECT_EQ(loop->run(), 0u);
  EXPECT_EQ(live, 3);
  EXPECT_EQ(jobs.DestroyedUnrun(), 0u);
  delete loop;
  EXPECT_FALSE(ran);
  EXPECT_EQ(live, 0) << "destroyed, blocks freed (ASan checks the frees)";
  EXPECT_EQ(jobs.DestroyedUnrun(), 3u);
  EXPECT_EQ(jobs.ApplicationJobsUnrun(), 1u);
}

TEST_P(JobQueueLanes, AThrowingJobIsDestroyedAndTheLoopGoesOnAfterIt) {
  asio::io_context loop;
  kq_job_queue jobs(loop);
  InLane(jobs);
  int live = 0;
  bool next_ran = false;
  jobs.Post(
      [state = live_count(&live)] { throw std::runtime_error("job failed"); });
  jobs.Post([&next_ran] { next_ran = true; });

  EXPECT_THROW(loop.run(), std::runtime_error);
  EXPECT_EQ(live, 0) << "the throwing job is destroyed on the way out";
  EXPECT_FALSE(next_ran);
  EXPECT_EQ(loop.run(), 1u);
  EXPECT_TRUE(next_ran);
  EXPECT_EQ(jobs.DestroyedUnrun(), 0u) << "a job that threw has run";
}

// An aggregate job: Emplace() builds it in its block from the arguments, so
// a member is moved once, not once into a temporary and once more.
struct move_count {
  explicit move_count(int* moves_in) : moves(moves_in) {}
  move_count(move_count&& other) noexcept : moves(other.moves) { ++*moves; }
  move_count(const move_count&) = delete;

  int* moves;
};

struct aggregate_job {
  void operator()() { *out = value; }

  move_count counter;
  int value;
  int* out;
};

TEST(JobQueue, EmplaceBuildsTheJobInItsBlockWithOneMoveOfEachMember) {
  asio::io_context loop;
  kq_job_queue jobs(loop);
  int moves = 0;
  int out = 0;
  move_count counter(&moves);
  jobs.Emplace<aggregate_job>(std::move(counter), 7, &out);
  EXPECT_EQ(moves, 1);
  EXPECT_EQ(loop.run(), 1u);
  EXPECT_EQ(out, 7);
}

// A job whose construction throws leaves nothing queued and nothing
// allocated behind.
struct throws_when_copied {
  throws_when_copied() = default;
  throws_when_copied(const throws_when_copied&) {
    throw std::runtime_error("copy failed");
  }
  void operator()() const {}
};

TEST(JobQueue, AJobThatFailsToBuildQueuesNothing) {
  asio::io_context loop;
  kq_job_queue jobs(loop);
  const throws_when_copied job;
  EXPECT_THROW(jobs.Post(job), std::runtime_error);
  EXPECT_EQ(loop.run(), 0u);
  EXPECT_EQ(jobs.DestroyedUnrun(), 0u);
}

// A job and Asio's record of it share one block: a small job's block is
// recycled, so once warm it costs no allocation; a larger one is cut from a
// slab (an allocation for many jobs); the largest cost one each, as a raw
// asio::post() of the same callable does.
// The first job of a process learns how much room Asio's record of it
// takes (its record gets a block of its own); every later job carries that
// room in front of it. Counting tests post one first, so that what they
// count is the steady state.
void LearnTheRoom() {
  asio::io_context scratch;
  kq_job_queue jobs(scratch);
  jobs.Post([] {});
  scratch.run();
}

enum class job_memory { recycled, slab, heap };

template <std::size_t kBytes>
void ExpectJobAllocations(job_memory memory) {
  constexpr int kJobs = 10;
  std::array<unsigned char, kBytes> payload{};
  int sum = 0;
  asio::io_context loop;
  kq_job_queue jobs(loop);
  for (int round = 0; round < 2; ++round) {
    // Nothing runs while counting: the blocks of this round are all out.
    const std::size_t queued = AllocationsOf([&] {
      for (int i = 0; i < kJobs; ++i) {
        jobs.Post([&sum, payload] { sum += payload[0] + 1; });
      }
    });
    const std::size_t raw = AllocationsOf([&] {
      for (int i = 0; i < kJobs; ++i) {
        asio::post(loop, [&sum, payload] { sum += payload[0] + 1; });
      }
    });
    switch (memory) {
      case job_memory::heap:
        EXPECT_EQ(queued, static_cast<std::size_t>(kJobs))
            << kBytes << " bytes";
        EXPECT_EQ(queued, raw) << kBytes << " bytes";
        break;
      case job_memory::slab:
        // Ten blocks of this size fit one slab (perhaps a second).
        EXPECT_LE(queued, 2u) << kBytes << " bytes";
        EXPECT_EQ(raw, static_cast<std::size_t>(kJobs)) << kBytes << " bytes";
        break;
      case job_memory::recycled:
        if (round > 0) {
          EXPECT_EQ(queued, 0u) << kBytes << " bytes, warm";
        } else {
          EXPECT_LE(queued, static_cast<std::size_t>(kJobs) + 1)
              << kBytes << " bytes: the blocks and perhaps this thread's cache";
        }
        break;
    }
    loop.restart();
    loop.run();
  }
  EXPECT_EQ(sum, 4 * kJobs);
}

TEST(JobQueue, TheFirstJobLearnsTheRoomOfAsiosRecordLaterOnesShareOneBlock) {
  asio::io_context loop;
  kq_job_queue jobs(loop);
  int ran = 0;
  // A callable too large for the caches, so that every block is counted.
  std::array<unsigned char, 512> payload{};
  const std::size_t first = AllocationsOf(
      [&] { jobs.Post([&ran, payload] { ran += payload[0] + 1; }); });
  const std::size_t second = AllocationsOf(
      [&] { jobs.Post([&ran, payload] { ran += payload[0] + 1; }); });
  EXPECT_EQ(loop.run(), 2u);
  EXPECT_EQ(ran, 2);
  // Also when another test of this process learnt the room first.
  EXPECT_LE(first, 3u) << "the job's block and, while the room is learnt, a "
                          "cached block for the record (and this thread's "
                          "cache)";
  EXPECT_EQ(second, 1u) << "the record sits in front of the job";
}

TEST(JobQueue,
     SmallJobsReuseTheirBlocksLargerOnesShareSlabsTheLargestAllocate) {
  LearnTheRoom();
  ExpectJobAllocations<1>(job_memory::recycled);
  ExpectJobAllocations<24>(job_memory::recycled);
  ExpectJobAllocations<280>(job_memory::slab);
  ExpectJobAllocations<4096>(job_memory::heap);
}

// Rounds of kJobs jobs posted on other threads and run by this thread's
// loop, round by round.
// In either lane (the parameter: batched).
class JobQueueRounds : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr int kJobs = 500;
  static constexpr int kRounds = 3;

  void SetUp() override {
    LearnTheRoom();
    jobs_.SetBatched(GetParam());
  }

  // Posts a round; returns the allocations it made (on the calling thread).
  std::size_t PostRound() {
    return AllocationsOf([&] {
      for (int i = 0; i < kJobs; ++i) jobs_.Post([this] { ++ran_; });
    });
  }
  void RunLoop() {
    loop_.restart();
    loop_.run();
  }

  asio::io_context loop_;
  kq_job_queue jobs_{loop_};
  int ran_ = 0;  // the loop's (this thread's)
};

// The loop sends a job's block home to the thread that posted it, which
// takes it again for its next job.
INSTANTIATE_TEST_SUITE_P(Lanes, JobQueueRounds, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& lane) {
                           return lane.param ? "Batched" : "Shared";
                         });

TEST_P(JobQueueRounds, JobsPostedFromAnotherThreadComeHomeToItOnceRun) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::size_t> allocations;  // under mutex
  int rounds_run = 0;                    // under mutex
  std::thread poster([&] {
    for (int round = 0; round < kRounds; ++round) {
      const std::size_t made = PostRound();
      std::unique_lock<std::mutex> lock(mutex);
      allocations.push_back(made);
      changed.notify_all();
      // Bounded: the loop's side reports a round that never came.
      if (!changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return rounds_run > round; })) {
        return;
      }
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    std::unique_lock<std::mutex> lock(mutex);
    const bool posted = changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return allocations.size() > static_cast<std::size_t>(round);
    });
    EXPECT_TRUE(posted) << "round " << round << " was never posted";
    if (!posted) break;
    lock.unlock();
    RunLoop();
    lock.lock();
    ++rounds_run;
    changed.notify_all();
  }
  {
    // Lets a poster that is still waiting finish at once.
    std::lock_guard<std::mutex> lock(mutex);
    rounds_run = kRounds;
    changed.notify_all();
  }
  poster.join();
  ASSERT_EQ(allocations.size(), static_cast<std::size_t>(kRounds));
  // The batched lane's first job also posts the drain, whose record is a
  // block too.
  EXPECT_LE(allocations[0],
            static_cast<std::size_t>(kJobs) + 1 + (GetParam() ? 1 : 0))
      << "+ its cache";
  EXPECT_EQ(allocations[1], 0u);
  EXPECT_EQ(allocations[2], 0u);
  EXPECT_EQ(ran_, kRounds * kJobs);
}

// A poster that ended before its jobs ran keeps none of their blocks: they
// are freed as the jobs run, and the next poster, which takes over the
// ended thread's cache, makes every block anew.
TEST_P(JobQueueRounds, JobsOfAPosterThatHasEndedFreeTheirBlocksOnceRun) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::size_t made = 0;
    std::thread poster([&] { made = PostRound(); });
    poster.join();
    RunLoop();
    // In the batched lane the first job also posts the drain, whose
    // record is a block too.
    const std::size_t blocks = kJobs + (GetParam() ? 1 : 0);
    if (round > 0) {
      EXPECT_EQ(made, blocks);
    } else {
      EXPECT_LE(made, blocks + 1) << "+ its cache";
    }
  }
  EXPECT_EQ(ran_, kRounds * kJobs);
}

// Producers queue while the loop runs: every job runs once, on the loop's
// thread, each producer's in its order, also when a job queues more.
TEST_P(JobQueueLanes, PostsFromSeveralThreadsRunOnTheLoopThreadEachInItsOrder) {
  constexpr int kThreads = 4;
  constexpr int kJobsEach = 5000;
  asio::io_context loop;
  kq_job_queue jobs(loop);
  InLane(jobs);
  // Keeps the loop running until the last job has run.
  auto work = asio::make_work_guard(loop);
  const std::thread::id loop_thread = std::this_thread::get_id();
  int ran = 0;  // touched on the loop thread only
  int off_loop = 0;
  int out_of_order = 0;
  int followers_ran = 0;
  std::vector<int> last(kThreads, -1);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kJobsEach; ++i) {
        jobs.Post([&, t, i] {
          if (std::this_thread::get_id() != loop_thread) ++off_loop;
          if (last[t] != i - 1) ++out_of_order;
          last[t] = i;
          // Every 100th job queues a follower from the loop's own thread.
          if (i % 100 == 0) jobs.Post([&followers_ran] { ++followers_ran; });
          if (++ran == kThreads * kJobsEach) work.reset();
        });
      }
    });
  }
  loop.run_for(std::chrono::seconds(30));
  for (std::thread& producer : producers) producer.join();
  EXPECT_EQ(ran, kThreads * kJobsEach);
  EXPECT_EQ(followers_ran, kThreads * kJobsEach / 100);
  EXPECT_EQ(off_loop, 0);
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(jobs.DestroyedUnrun(), 0u);
}

// --- the batched lane -------------------------------------------------

// A drain runs the jobs that were queued when it began, and no more: what
// they queue waits for the next drain, behind the handlers that became
// ready meanwhile (here, one posted straight to the io_context), so a flood
// of jobs never keeps the loop from its timers and I/O.
TEST(JobQueueBatched, ADrainRunsOnlyTheJobsQueuedWhenItBegan) {
  asio::io_context loop;
  kq_job_queue jobs(loop);
  jobs.SetBatched(true);
  EXPECT_EQ(jobs.Room(), 0u) << "a batched job needs no room for Asio";
  std::vector<std::string> order;
  jobs.Post([&] {
    order.push_back("first");
    asio::post(loop, [&order] { order.push_back("asio"); });
    jobs.Post([&order] { order.push_back("queued by first"); });
  });
  jobs.Post([&order] { order.push_back("second"); });
  jobs.Post([&order] { order.push_back("third"); });
  EXPECT_EQ(loop.run(), 3u) << "two drains and the asio handler";
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third", "asio",
                                             "queued by first"}));
}

// StopLoop() from a job ends its drain after that job; the rest of the
// batch stays queued in order (a loop that runs again runs it, its
// io_context's destruction finishes it unrun), as handlers behind a stop
// stay in Asio's queue.
TEST(JobQueueBatched, AStopEndsTheDrainAfterTheJobThatCalledIt) {
  std::vector<std::string> order;
  int live = 0;
  {
    asio::io_context loop;
    kq_job_queue jobs(loop);
    jobs.SetBatched(true);
    jobs.Post([&] {
      order.push_back("stopper");
      jobs.StopLoop();
    });
    jobs.Post([&order] { order.push_back("behind the stop"); });
    loop.run();
    EXPECT_EQ(order, (std::vector<std::string>{"stopper"}));
    loop.restart();
    loop.run();
    EXPECT_EQ(order, (std::vector<std::string>{"stopper", "behind the stop"}));

    jobs.Post([&] { jobs.StopLoop(); });
    jobs.Post(
        [&order, state = live_count(&live)] { order.push_back("never"); });
    loop.restart();
    loop.run();
    EXPECT_EQ(live, 1) << "still queued";
    EXPECT_EQ(jobs.DestroyedUnrun(), 0u);
  }
  EXPECT_EQ(live, 0);
  EXPECT_EQ(order.size(), 2u);
}

// A job that throws in the middle of a batch: the rest of the batch runs, in
// order, once the loop goes on (an executor's loop logs and goes on).
TEST(JobQueueBatched, AJobThatThrowsLeavesTheRestOfItsBatchInOrder) {
  asio::io_context loop;
  kq_job_queue jobs(loop);
  jobs.SetBatched(true);
  std::vector<int> order;
  for (int i = 0; i < 6; ++i) {
    jobs.Post([&order, i] {
      order.push_back(i);
      if (i == 1 || i == 2) throw std::runtime_error("job failed");
    });
  }
  int throws = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    try {
      loop.restart();
      loop.run();
      break;
    } catch (const std::runtime_error&) {
      ++throws;
    }
  }
  EXPECT_EQ(throws, 2);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(jobs.DestroyedUnrun(), 0u);
}

}  // namespace
