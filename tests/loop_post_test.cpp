// SPDX-License-Identifier: MIT
// PostToLoop() and EmplaceOnLoop(): jobs queued as one scheduler record
// each, the way Invoke(), the invokable's calls, the stop job and the
// internal jobs reach a loop. The loops here are plain io_contexts that the
// test runs itself, so what has run and what is alive is known at each step.
#include "foundation/loop_post.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using kq::osal::EmplaceOnLoop;
using kq::osal::PostToLoop;
using kq::osal::PostToLoopFrom;

namespace {

// Counts the live copies of a job's state, so that a test sees when the job
// inside its record has been destroyed.
struct live_count {
  explicit live_count(int* live_in) : live(live_in) { ++*live; }
  live_count(live_count&& other) noexcept : live(other.live) { ++*live; }
  live_count(const live_count&) = delete;
  ~live_count() { --*live; }

  int* live;
};

TEST(LoopPost, JobsRunOnceInTheQueueOrderThatAsioPostsShare) {
  asio::io_context loop;
  std::vector<std::string> order;
  int live = 0;
  PostToLoop(loop,
             [&order, state = live_count(&live)] { order.push_back("first"); });
  asio::post(loop, [&order] { order.push_back("asio"); });
  PostToLoop(loop, [&order] { order.push_back("last"); });
  EXPECT_EQ(live, 1) << "only the job inside its record is left";

  EXPECT_EQ(loop.run(), 3u);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "asio", "last"}));
  EXPECT_EQ(live, 0) << "the job is destroyed once it has run";
}

TEST(LoopPost, JobsLeftQueuedAreDestroyedUnrunWithTheIoContext) {
  int live = 0;
  bool ran = false;
  {
    asio::io_context loop;
    PostToLoop(loop, [&ran, state = live_count(&live)] { ran = true; });
    PostToLoop(loop, [&ran, state = live_count(&live)] { ran = true; });
    loop.stop();
    EXPECT_EQ(loop.run(), 0u);
    EXPECT_EQ(live, 2);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(live, 0);
}

TEST(LoopPost, AThrowingJobIsDestroyedAndTheLoopGoesOnAfterIt) {
  asio::io_context loop;
  int live = 0;
  bool next_ran = false;
  PostToLoop(loop, [state = live_count(&live)] {
    throw std::runtime_error("job failed");
  });
  PostToLoop(loop, [&next_ran] { next_ran = true; });

  EXPECT_THROW(loop.run(), std::runtime_error);
  EXPECT_EQ(live, 0) << "the throwing job is destroyed on the way out";
  EXPECT_FALSE(next_ran);
  EXPECT_EQ(loop.run(), 1u);
  EXPECT_TRUE(next_ran);
}

// An aggregate job: EmplaceOnLoop() builds it in its block from the
// arguments, so a member is moved once, not once into a temporary and once
// more into the block.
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

TEST(LoopPost, EmplaceBuildsTheJobInItsBlockWithOneMoveOfEachMember) {
  asio::io_context loop;
  int moves = 0;
  int out = 0;
  move_count counter(&moves);
  EmplaceOnLoop<aggregate_job>(loop, std::move(counter), 7, &out);
  EXPECT_EQ(moves, 1);
  EXPECT_EQ(loop.run(), 1u);
  EXPECT_EQ(out, 7);
}

// A block source that counts its calls and checks that every block goes
// back with the size it was made with.
struct counting_blocks {
  void* Allocate(std::size_t size) const {
    ++*made;
    *made_size = size;
    return ::operator new(size);
  }
  void Free(void* block, std::size_t size) const noexcept {
    ++*freed;
    if (size != *made_size) ++*wrong_sizes;
    ::operator delete(block);
  }

  int* made;
  int* freed;
  int* wrong_sizes;
  std::size_t* made_size;
};

TEST(LoopPost, BlocksComeFromAndGoBackToTheGivenSourceRunOrNot) {
  int made = 0, freed = 0, wrong_sizes = 0;
  std::size_t made_size = 0;
  const counting_blocks blocks{&made, &freed, &wrong_sizes, &made_size};
  int ran = 0;
  {
    asio::io_context loop;
    PostToLoopFrom(loop, blocks, [&ran] { ++ran; });
    PostToLoopFrom(loop, blocks, [&ran] { ++ran; });
    EXPECT_EQ(made, 2);
    EXPECT_EQ(loop.run_one(), 1u);
    EXPECT_EQ(freed, 1) << "the block of the job that ran";
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(freed, 2) << "the block of the job destroyed unrun";
  EXPECT_EQ(wrong_sizes, 0);
}

TEST(LoopPost, PostsFromSeveralThreadsAllRunOnTheLoopThread) {
  constexpr int kThreads = 4;
  constexpr int kJobsEach = 2000;
  asio::io_context loop;
  int ran = 0;  // touched on the loop thread only
  int off_loop = 0;
  std::thread::id loop_thread;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < kJobsEach; ++i) {
        PostToLoop(loop, [&] {
          if (std::this_thread::get_id() != loop_thread) ++off_loop;
          if (++ran == kThreads * kJobsEach) loop.stop();
        });
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  // Every job is queued; the loop runs them all on this thread and stops
  // at the last, well within the bound.
  loop_thread = std::this_thread::get_id();
  loop.run_for(std::chrono::seconds(30));
  EXPECT_EQ(ran, kThreads * kJobsEach);
  EXPECT_EQ(off_loop, 0);
}

}  // namespace
