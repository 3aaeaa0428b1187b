// SPDX-License-Identifier: MIT
// The block caches: recycled blocks for jobs and timer waits, taken on one
// thread and given back on the same one or another, also after the taker
// has ended. Each case that depends on a cache's contents uses a size class
// of its own, or a thread of its own, so the cases do not feed each other.
#include "foundation/block_cache.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KQ_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KQ_TEST_ASAN 1
#endif
#endif
#ifdef KQ_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "foundation/wait_handler.h"
#include "support/alloc_counter.h"

using kq::osal::GiveCachedBlock;
using kq::osal::kq_block_cache_limits;
using kq::osal::kq_wait_handler;
using kq::osal::TakeCachedBlock;
using kq_test::AllocationsOf;

namespace {

constexpr std::size_t kLargest = kq_block_cache_limits::kLargestRequest;

// Fills @p blocks, whose room the caller reserved (so that counting the
// takes counts no allocation of the vector's).
void TakeMany(std::vector<void*>& blocks, std::size_t count,
              std::size_t bytes) {
  blocks.clear();
  for (std::size_t i = 0; i < count; ++i)
    blocks.push_back(TakeCachedBlock(bytes));
}

void GiveAll(const std::vector<void*>& blocks, std::size_t bytes) {
  for (void* block : blocks) GiveCachedBlock(block, bytes);
}

struct size_case {
  std::size_t bytes;
  bool cached;  // comes back from the cache once given back
};

TEST(BlockCache, RequestsUpToTheLargestAreRecycledLargerOnesAreNot) {
  const size_case cases[] = {
      {1, true},     {72, true}, {kLargest, true}, {kLargest + 1, false},
      {4096, false},
  };
  constexpr std::size_t kCount = 20;
  for (const size_case& c : cases) {
    std::vector<void*> blocks;
    blocks.reserve(kCount);
    TakeMany(blocks, kCount, c.bytes);
    for (void* block : blocks) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) %
                    __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                0u);
      std::memset(block, 0xa5, c.bytes);  // the whole request is usable
    }
    EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), kCount)
        << c.bytes << " bytes: each block handed out once";
    GiveAll(blocks, c.bytes);
    const std::size_t allocations =
        AllocationsOf([&] { TakeMany(blocks, kCount, c.bytes); });
    EXPECT_EQ(allocations, c.cached ? 0u : kCount) << c.bytes << " bytes";
    GiveAll(blocks, c.bytes);
  }
}

// The loop's side of a job's life: blocks taken on one thread are given
// back on another while the taker goes on taking and giving the same size;
// all come home to the taker. TSan checks the hand-over, ASan the blocks'
// bounds.
TEST(BlockCache, BlocksGivenBackOnAnotherThreadComeHomeToTheTaker) {
  constexpr std::size_t kBytes = 100;
  constexpr std::size_t kBlocks = 1000;  // within what a cache keeps
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<void*> handed;
  std::size_t given = 0;
  bool done = false;
  std::thread giver([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      // Bounded: the taker's side reports a giver that stopped.
      if (!changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return done || !handed.empty(); })) {
        return;
      }
      if (handed.empty()) return;  // done
      void* const block = handed.front();
      handed.pop_front();
      lock.unlock();
      std::memset(block, 0x5a, kBytes);
      GiveCachedBlock(block, kBytes);
      lock.lock();
      ++given;
      changed.notify_all();
    }
  });
  std::vector<std::size_t> allocations;
  std::thread taker([&] {
    std::vector<void*> blocks;
    blocks.reserve(kBlocks);
    for (std::size_t round = 1; round <= 3; ++round) {
      allocations.push_back(
          AllocationsOf([&] { TakeMany(blocks, kBlocks, kBytes); }));
      {
        std::lock_guard<std::mutex> lock(mutex);
        handed.insert(handed.end(), blocks.begin(), blocks.end());
      }
      changed.notify_all();
      // Meanwhile the taker's own list runs dry and refills from the
      // returns that are coming in.
      for (std::size_t i = 0; i < 2 * kBlocks; ++i) {
        void* const block = TakeCachedBlock(kBytes);
        std::memset(block, 0x11, kBytes);
        GiveCachedBlock(block, kBytes);
      }
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(10),
                       [&] { return given == round * kBlocks; });
    }
  });
  taker.join();
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    EXPECT_EQ(given, 3 * kBlocks);
  }
  changed.notify_all();
  giver.join();
  ASSERT_EQ(allocations.size(), 3u);
  EXPECT_LE(allocations[0], kBlocks + 1)
      << "the blocks and perhaps the taker's cache";
  EXPECT_EQ(allocations[1], 0u);
  EXPECT_EQ(allocations[2], 0u);
}

TEST(BlockCache, ACacheKeepsItsRetainedBytesAndGivesTheSurplusBack) {
  // The largest class, on threads of their own: no other case uses it.
  constexpr std::size_t kBytes = kLargest;
  constexpr std::size_t kRetained = kq_block_cache_limits::kRetainedBytes /
                                    kq_block_cache_limits::kLargestBlock;
  constexpr std::size_t kSurplus = 100;
  // Given back on the owner's thread (straight to its list) or on another
  // (through its return stack).
  for (const bool other_thread : {false, true}) {
    SCOPED_TRACE(other_thread ? "given back on another thread"
                              : "given back on the owner's thread");
    std::size_t second_round = 0;
    std::thread owner([&] {
      std::vector<void*> blocks;
      blocks.reserve(kRetained + kSurplus);
      const auto give_all = [&] {
        if (other_thread) {
          std::thread giver([&] { GiveAll(blocks, kBytes); });
          giver.join();
        } else {
          GiveAll(blocks, kBytes);
        }
      };
      TakeMany(blocks, kRetained + kSurplus, kBytes);
      give_all();
      second_round = AllocationsOf(
          [&] { TakeMany(blocks, kRetained + kSurplus, kBytes); });
      give_all();
    });
    owner.join();
    // The surplus went back to the global allocator when it came home, so
    // taking as many again allocates exactly that many.
    EXPECT_EQ(second_round, kSurplus);
  }
}

TEST(BlockCache, AnEndedThreadsCacheGoesToTheNextThreadWithItsBlocks) {
  constexpr std::size_t kBytes = 40;
  constexpr std::size_t kCount = 50;
  std::vector<void*> blocks;
  blocks.reserve(kCount);
  std::thread first([&] { TakeMany(blocks, kCount, kBytes); });
  first.join();
  // Given back after their taker ended: they go to its cache, which the
  // next thread that takes blocks adopts.
  GiveAll(blocks, kBytes);
  std::size_t allocations = 0;
  std::thread second([&] {
    allocations = AllocationsOf([&] { TakeMany(blocks, kCount, kBytes); });
    GiveAll(blocks, kBytes);
  });
  second.join();
  EXPECT_EQ(allocations, 0u);
}

// Takes and gives back a block from its destructor, which runs at its
// thread's end after the block caches' own thread_local has gone (it was
// made before the thread's first take, so it is destroyed after).
struct late_taker {
  bool armed = false;
  ~late_taker() {
    if (!armed) return;
    void* const block = TakeCachedBlock(48);
    std::memset(block, 0x3c, 48);
    GiveCachedBlock(block, 48);
  }
};
thread_local late_taker t_late_taker;

TEST(BlockCache, ATakeAfterTheThreadsCacheHasGoneBorrowsOneAndLosesNothing) {
  // Under LeakSanitizer a cache lost on the way fails the run at exit.
  for (int round = 0; round < 3; ++round) {
    std::thread thread([] {
      t_late_taker.armed = true;  // made before the thread's first take
      GiveCachedBlock(TakeCachedBlock(48), 48);
    });
    thread.join();
  }
  std::size_t allocations = 1;
  std::thread next([&] {
    allocations =
        AllocationsOf([] { GiveCachedBlock(TakeCachedBlock(48), 48); });
  });
  next.join();
  EXPECT_EQ(allocations, 0u) << "the caches went on to the next thread";
}

#ifdef KQ_TEST_ASAN
TEST(BlockCache, ABlockInTheCacheIsPoisonedForAddressSanitizer) {
  constexpr std::size_t kBytes = 64;
  unsigned char* const block =
      static_cast<unsigned char*>(TakeCachedBlock(kBytes));
  EXPECT_EQ(__asan_region_is_poisoned(block, kBytes), nullptr);
  GiveCachedBlock(block, kBytes);
  EXPECT_TRUE(__asan_address_is_poisoned(block + kBytes / 2));
  EXPECT_DEATH(block[kBytes / 2] = 1, "use-after-poison");
}
#endif

TEST(BlockCache, AWaitOfTheLibrarysHandlerTakesItsRecordFromTheCacheOnceWarm) {
  asio::io_context loop;
  asio::steady_timer timer(loop);
  int completions = 0;
  for (int round = 0; round < 3; ++round) {
    // The job arms and cancels the wait; the run goes on until the
    // cancelled wait has completed and handed its record back.
    asio::post(loop, [&] {
      timer.expires_after(std::chrono::hours(1));
      const std::size_t allocations = AllocationsOf([&] {
        timer.async_wait(kq_wait_handler(
            [&completions](const std::error_code&) { ++completions; }));
      });
      if (round > 0) {
        EXPECT_EQ(allocations, 0u) << "round " << round;
      }
      timer.cancel();
    });
    loop.restart();
    loop.run();
  }
  EXPECT_EQ(completions, 3);
}

}  // namespace
