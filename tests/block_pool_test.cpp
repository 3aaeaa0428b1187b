// SPDX-License-Identifier: MIT
// kq_block_pool: recycled blocks for an executor's timer waits and stops,
// taken and given back on the loop's thread and on others. "On the loop"
// means inside a job of a running io_context, as in an executor.
#include "foundation/block_pool.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/alloc_counter.h"

using kq::osal::kq_block_pool;
using kq::osal::WithPool;
using kq_test::AllocationsOf;

namespace {

// Runs @p body on @p loop's thread (this one, inside a job) and returns.
template <class Body>
void OnLoop(asio::io_context& loop, Body&& body) {
  asio::post(loop, body);
  loop.restart();
  loop.run();
}

struct size_case {
  std::size_t size;
  bool pooled;  // comes back from the pool once freed
};

TEST(BlockPool, RequestsUpToTheBlockSizeAreRecycledLargerOnesAreNot) {
  const size_case cases[] = {
      {1, true},
      {64, true},
      {kq_block_pool::kBlockSize, true},
      {kq_block_pool::kBlockSize + 1, false},
      {4096, false},
  };
  for (const size_case& c : cases) {
    asio::io_context loop;
    kq_block_pool pool(&loop);
    OnLoop(loop, [&] {
      void* const first = pool.Allocate(c.size);
      std::memset(first, 0xa5, c.size);  // the whole request is usable
      pool.Free(first, c.size);
      void* second = nullptr;
      const std::size_t allocations =
          AllocationsOf([&] { second = pool.Allocate(c.size); });
      EXPECT_EQ(allocations, c.pooled ? 0u : 1u) << c.size << " bytes";
      if (c.pooled) {
        EXPECT_EQ(second, first) << c.size << " bytes";
      }
      pool.Free(second, c.size);
    });
  }
}

TEST(BlockPool, ABurstOnTheLoopLargerThanThePoolIsKeptWhole) {
  constexpr int kBurst = 300;  // far more than the hand-off slots
  asio::io_context loop;
  kq_block_pool pool(&loop);
  OnLoop(loop, [&] {
    for (int round = 0; round < 3; ++round) {
      std::vector<void*> blocks;
      blocks.reserve(kBurst);
      const std::size_t allocations = AllocationsOf([&] {
        for (int i = 0; i < kBurst; ++i) blocks.push_back(pool.Allocate(100));
      });
      if (round == 0) {
        EXPECT_GE(allocations, static_cast<std::size_t>(kBurst));
      } else {
        EXPECT_EQ(allocations, 0u) << "round " << round;
      }
      EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(),
                static_cast<std::size_t>(kBurst))
          << "every block handed out once";
      const std::size_t frees = AllocationsOf([&] {
        for (void* block : blocks) pool.Free(block, 100);
      });
      EXPECT_EQ(frees, 0u) << "taking blocks back never allocates";
    }
  });
}

TEST(BlockPool, OffTheLoopOnlyTheSlotsAreKeptTheRestGoesToTheHeap) {
  constexpr int kBurst = kq_block_pool::kSlots + 6;
  asio::io_context loop;  // never run: this thread is not its loop thread
  kq_block_pool pool(&loop);
  std::vector<void*> blocks;
  blocks.reserve(kBurst);
  EXPECT_EQ(AllocationsOf([&] {
              for (int i = 0; i < kBurst; ++i)
                blocks.push_back(pool.Allocate(8));
            }),
            static_cast<std::size_t>(kBurst));
  for (void* block : blocks) pool.Free(block, 8);
  blocks.clear();
  EXPECT_EQ(AllocationsOf([&] {
              for (int i = 0; i < kBurst; ++i)
                blocks.push_back(pool.Allocate(8));
            }),
            static_cast<std::size_t>(kBurst - kq_block_pool::kSlots));
  for (void* block : blocks) pool.Free(block, 8);
}

// Blocks cross threads both ways while both sides allocate; TSan and ASan
// builds check the hand-over, the counts check that nothing is lost.
TEST(BlockPool, BlocksFreedOnOtherThreadsServeTheLoopAndBack) {
  constexpr int kRounds = 2000;
  asio::io_context loop;
  kq_block_pool pool(&loop);
  // A one-block mailbox with blocking hand-overs both ways (no spinning:
  // under valgrind's serialised threads a spin takes a time slice a round).
  std::mutex mutex;
  std::condition_variable changed;
  void* mailbox = nullptr;
  bool stop = false;
  int received = 0;
  constexpr auto kBound = std::chrono::seconds(10);
  // Another thread frees what the loop allocated, and allocates some of
  // its own (taken from the slots that the loop's frees fill).
  std::thread other([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (!changed.wait_for(lock, kBound,
                            [&] { return stop || mailbox != nullptr; })) {
        return;  // the loop side reports the missing hand-over
      }
      if (mailbox == nullptr) return;  // stopped
      void* const block = mailbox;
      mailbox = nullptr;
      lock.unlock();
      std::memset(block, 0x5a, 32);
      pool.Free(block, 32);
      void* const own = pool.Allocate(32);
      pool.Free(own, 32);
      lock.lock();
      ++received;
      changed.notify_all();
    }
  });
  // Bounded: a pool that hangs the other thread fails the case.
  const auto mailbox_empty = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kBound, [&] { return mailbox == nullptr; });
  };
  OnLoop(loop, [&] {
    for (int i = 0; i < kRounds; ++i) {
      void* const block = pool.Allocate(32);
      std::memset(block, 0x11, 32);
      if (!mailbox_empty()) {
        ADD_FAILURE() << "the other thread took no block in round " << i;
        pool.Free(block, 32);
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        mailbox = block;
      }
      changed.notify_all();
      void* const local = pool.Allocate(32);
      pool.Free(local, 32);
    }
    EXPECT_TRUE(mailbox_empty()) << "the last block was never taken";
  });
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  changed.notify_all();
  other.join();
  EXPECT_EQ(received, kRounds);
}

TEST(BlockPool, APooledWaitTakesItsRecordFromThePoolOnceWarm) {
  asio::io_context loop;
  kq_block_pool pool(&loop);
  asio::steady_timer timer(loop);
  int completions = 0;
  for (int round = 0; round < 3; ++round) {
    // The job arms and cancels the wait; the run goes on until the
    // cancelled wait has completed and handed its record back.
    OnLoop(loop, [&] {
      timer.expires_after(std::chrono::hours(1));
      const std::size_t allocations = AllocationsOf([&] {
        timer.async_wait(WithPool(
            &pool, [&completions](const std::error_code&) { ++completions; }));
      });
      if (round > 0) {
        EXPECT_EQ(allocations, 0u) << "round " << round;
      }
      timer.cancel();
    });
  }
  EXPECT_EQ(completions, 3);
}

}  // namespace
