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
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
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
#include "support/child_expect.h"
#include "support/child_process.h"
#include "support/heap_in_use.h"
#include "support/test_executor.h"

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

// Where a size's blocks come from once warm.
enum class source { cache, slab, heap };
struct size_case {
  std::size_t bytes;
  source from;
};

TEST(BlockCache, RequestsUpToTheLargestAreRecycledLargerOnesComeFromSlabs) {
  constexpr std::size_t kLargestSlab =
      kq_block_cache_limits::kLargestSlabRequest;
  const size_case cases[] = {
      {1, source::cache},           {72, source::cache},
      {kLargest, source::cache},    {kLargest + 1, source::slab},
      {kLargestSlab, source::slab}, {kLargestSlab + 1, source::heap},
      {4096, source::heap},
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
    switch (c.from) {
      case source::cache:
        EXPECT_EQ(allocations, 0u) << c.bytes << " bytes";
        break;
      case source::slab:
        // A slab holds at least 15 of the largest: one or two allocations.
        EXPECT_GE(allocations, 1u) << c.bytes << " bytes";
        EXPECT_LE(allocations, 2u) << c.bytes << " bytes";
        break;
      case source::heap:
        EXPECT_EQ(allocations, kCount) << c.bytes << " bytes";
        break;
    }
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
  constexpr std::size_t kTaken = kRetained + kSurplus;
  // The owner's list and its return stack share one limit: the first
  // `first_share` blocks come home one way, the rest the other way.
  const struct {
    const char* name;
    bool first_on_other_thread;
    std::size_t first_share;
  } cases[] = {
      {"all on the owner's thread (its list)", false, kTaken},
      {"all on another thread (the return stack)", true, kTaken},
      {"half on the owner's thread, then half on another", false, kTaken / 2},
      {"half on another thread, then half on the owner's", true, kTaken / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t second_round = 0;
    std::thread owner([&] {
      std::vector<void*> blocks;
      blocks.reserve(kTaken);
      const auto give_back = [&](bool other_thread, std::size_t from,
                                 std::size_t to) {
        const auto give = [&] {
          for (std::size_t i = from; i < to; ++i)
            GiveCachedBlock(blocks[i], kBytes);
        };
        if (other_thread) {
          std::thread giver(give);
          giver.join();
        } else {
          give();
        }
      };
      TakeMany(blocks, kTaken, kBytes);
      give_back(c.first_on_other_thread, 0, c.first_share);
      give_back(!c.first_on_other_thread, c.first_share, kTaken);
      second_round = AllocationsOf([&] { TakeMany(blocks, kTaken, kBytes); });
      GiveAll(blocks, kBytes);
    });
    owner.join();
    // The surplus went back to the global allocator when it came home (its
    // slabs freed, but for the one the owner still cuts from), so taking as
    // many again takes it from there again, a slab at a time.
    constexpr std::size_t kSlabBlocks =
        (kq_block_cache_limits::kSlabBytes - 64) /
        kq_block_cache_limits::kLargestBlock;
    EXPECT_GE(second_round, (kSurplus - 1) / kSlabBlocks);
    EXPECT_LE(second_round, (kSurplus + kSlabBlocks - 1) / kSlabBlocks);
  }
}

// Blocks given back inside a run of gives come home together: none while
// the run lives (fewer than kBlocks of them), all once it has ended, so the
// taker takes them again without an allocation; a run nested in another
// does nothing.
TEST(BlockCache, ARunOfGivesSendsTheBlocksHomeTogetherWhenItEnds) {
  constexpr std::size_t kBytes = 120;
  constexpr std::size_t kCount = kq::osal::kq_give_run::kBlocks - 1;
  std::size_t while_gathered = 0, after_the_run = 0;
  std::thread taker([&] {
    std::vector<void*> blocks, more;
    blocks.reserve(kCount);
    more.reserve(kCount);
    TakeMany(blocks, kCount, kBytes);
    kq_test::Notification given, checked;
    std::thread giver([&] {
      const kq::osal::kq_give_run run;
      {
        const kq::osal::kq_give_run nested;  // no effect
      }
      GiveAll(blocks, kBytes);
      given.Notify();
      checked.WaitFor(std::chrono::seconds(10));
    });
    EXPECT_TRUE(given.WaitFor(std::chrono::seconds(10)));
    // Nothing home yet: every take makes a block.
    while_gathered = AllocationsOf([&] { TakeMany(more, kCount, kBytes); });
    checked.Notify();
    giver.join();
    // The run has ended: the blocks it gathered are home.
    after_the_run = AllocationsOf([&] { TakeMany(blocks, kCount, kBytes); });
    GiveAll(blocks, kBytes);
    GiveAll(more, kBytes);
  });
  taker.join();
  EXPECT_EQ(while_gathered, kCount);
  EXPECT_EQ(after_the_run, 0u);
}

// A thread's end frees what its cache holds, and blocks that come home
// after it are freed too; the cache's record goes on to the next thread,
// which makes every block anew.
TEST(BlockCache, AnEndedThreadsCacheKeepsNoBlockAndGoesToTheNextThread) {
  constexpr std::size_t kBytes = 40;
  constexpr std::size_t kCount = 50;
  constexpr std::size_t kGivenBeforeTheEnd = 20;
  std::vector<void*> blocks;
  blocks.reserve(kCount);
  std::thread first([&] {
    TakeMany(blocks, kCount, kBytes);
    for (std::size_t i = 0; i < kGivenBeforeTheEnd; ++i)
      GiveCachedBlock(blocks[i], kBytes);
  });
  first.join();
  for (std::size_t i = kGivenBeforeTheEnd; i < kCount; ++i)
    GiveCachedBlock(blocks[i], kBytes);
  std::size_t allocations = 0;
  std::thread second([&] {
    allocations = AllocationsOf([&] { TakeMany(blocks, kCount, kBytes); });
    GiveAll(blocks, kBytes);
  });
  second.join();
  EXPECT_EQ(allocations, kCount)
      << "one per block: none kept, and no new cache record";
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

TEST(BlockCache, ATakeAfterTheThreadsCacheHasGoneIsServedAndLosesNothing) {
  // Under LeakSanitizer a block or a cache lost on the way fails the run at
  // exit.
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
  EXPECT_EQ(allocations, 1u)
      << "the block only: the ended threads' caches went on to the next one";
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

// What the caches keep once the blocks have come home, by the heap in use
// of a child process: the limit holds whatever the owner does next.
class BlockCacheHeap : public ::testing::Test {
 protected:
  // One class (112-byte blocks, 104 on 32-bit ARM), about 12 MiB in all.
  static constexpr std::size_t kBytes = 100;
  static constexpr std::size_t kBlocks = 100000;
  // What the case's threads leave besides cached blocks: thread and cache
  // records, the C library's own bookkeeping.
  static constexpr std::size_t kSlack = 256 * 1024;

  void SetUp() override {
    if (!kq_test::HeapInUseIsMeasured())
      GTEST_SKIP() << kq_test::kHeapNotMeasured;
  }

  // In a child: @p work takes and gives back kBlocks blocks (room for their
  // addresses is reserved in @p blocks) and returns HeapInUse() at the
  // moment to judge, which may exceed the reading before it by @p bound.
  static void ExpectHeapGrowthAtMost(
      std::size_t bound,
      const std::function<std::size_t(std::vector<void*>& blocks)>& work) {
    const kq_test::ChildResult child = kq_test::RunInChild(
        [&] {
          std::vector<void*> blocks;
          blocks.reserve(kBlocks);
          const std::size_t before = kq_test::HeapInUse();
          const std::size_t at_end = work(blocks);
          const std::size_t growth = at_end > before ? at_end - before : 0;
          std::fprintf(stderr, "heap in use grew by %zu bytes (bound %zu)\n",
                       growth, bound);
          KQ_CHILD_CHECK(growth <= bound);
        },
        std::chrono::seconds(30 * KQ_OSAL_TEST_SLOWDOWN));
    kq_test::ExpectExitStatus(child, 0);
  }
};

TEST_F(BlockCacheHeap, AnIdleOwnerKeepsAtMostTheLimitOfWhatCameHome) {
  ExpectHeapGrowthAtMost(
      2 * kq_block_cache_limits::kRetainedBytes + kSlack,
      [](std::vector<void*>& blocks) {
        std::promise<void> taken;
        std::promise<void> release;
        std::thread owner([&] {
          TakeMany(blocks, kBlocks, kBytes);
          taken.set_value();
          // Idles: takes nothing more until the heap has been read.
          release.get_future().wait_for(std::chrono::seconds(30));
        });
        const bool ready =
            taken.get_future().wait_for(std::chrono::seconds(30)) ==
            std::future_status::ready;
        KQ_CHILD_CHECK(ready);
        GiveAll(blocks, kBytes);  // on another thread: the return stack
        const std::size_t in_use = kq_test::HeapInUse();
        release.set_value();
        owner.join();
        return in_use;
      });
}

TEST_F(BlockCacheHeap, AThreadThatEndsWithBlocksOutKeepsNone) {
  // Some come home before the end, to the owner's list (within the limit);
  // the rest come home after it.
  constexpr std::size_t kGivenBeforeTheEnd = 2000;
  ExpectHeapGrowthAtMost(kSlack, [](std::vector<void*>& blocks) {
    std::thread owner([&] {
      TakeMany(blocks, kBlocks, kBytes);
      for (std::size_t i = 0; i < kGivenBeforeTheEnd; ++i)
        GiveCachedBlock(blocks[i], kBytes);
    });
    owner.join();
    for (std::size_t i = kGivenBeforeTheEnd; i < kBlocks; ++i)
      GiveCachedBlock(blocks[i], kBytes);
    return kq_test::HeapInUse();
  });
}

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
