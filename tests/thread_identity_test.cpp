// SPDX-License-Identifier: MIT
#include "kq_osal/thread_identity.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/statfs.h>

#include <cstdint>
#include <cstring>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <type_traits>

#include "support/log_capture.h"
#include "util/disk_space.h"

namespace {

// std::thread::id holds the POSIX handle and nothing else; building one from
// a chosen handle lets the tests reach values no live thread has here.
std::thread::id IdOfHandle(pthread_t handle) {
  // The copy below moves raw bytes, so a library whose id holds anything besides the handle must
  // fail to compile here.
  static_assert(sizeof(std::thread::id) == sizeof(pthread_t),
                "std::thread::id is the POSIX handle");
  // Copying bytes into an object is defined only for trivially copyable types.
  static_assert(std::is_trivially_copyable<std::thread::id>::value, "");
  std::thread::id id;
  std::memcpy(static_cast<void*>(&id), &handle, sizeof handle);
  return id;
}

TEST(ThreadIdText, EmptyIdentityHasItsOwnTextAndConvertsToZero) {
  EXPECT_EQ(kq::osal::getThreadIdOfString(std::thread::id()),
            "thread::id of a non-executing thread");
  // An id that belongs to no thread has a text without digits, and 0 is the number expected for
  // it.
  EXPECT_EQ(kq::osal::ConvertTID(std::thread::id()), 0);
}

TEST(ThreadIdText, LiveThreadGivesTheDigitsOfItsPosixHandle) {
  const auto handle = static_cast<unsigned long>(pthread_self());
  const std::string text =
      kq::osal::getThreadIdOfString(std::this_thread::get_id());
  EXPECT_EQ(text, std::to_string(handle));
  EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos);
  // The number is capped, not cut to its low bits: a handle of 3000000000 must give 2147483647,
  // while 5000 stays 5000.
  EXPECT_EQ(kq::osal::ConvertTID(std::this_thread::get_id()),
            handle > 2147483647ul ? 2147483647 : static_cast<int32_t>(handle));
}

TEST(ThreadIdText, TwoLiveThreadsGiveDifferentTexts) {
  std::promise<std::string> other;
  std::promise<void> release;
  std::thread thread([&] {
    other.set_value(kq::osal::getThreadIdOfString(std::this_thread::get_id()));
    // Keeps this thread alive during the comparison, as a handle may be reused once its thread has
    // ended and been joined. The bound lets the thread end even if the release never comes.
    release.get_future().wait_for(std::chrono::seconds(30));
  });
  auto text = other.get_future();
  // Waiting with a limit first turns a thread that never reports into a test failure; get() alone
  // would block.
  ASSERT_EQ(text.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(text.get(),
            kq::osal::getThreadIdOfString(std::this_thread::get_id()));
  release.set_value();
  thread.join();
}

// The rows step over the limit: 2147483647 passes unchanged, and from 2147483648 upwards the
// result stays at 2147483647.
TEST(ConvertTID, SaturatesToThirtyTwoBitsOnEveryTarget) {
  const struct {
    unsigned long long handle;
    const char* text;
    int32_t expected;
  } cases[] = {
      {1, "1", 1},
      {2147483647ull, "2147483647", 2147483647},
      {2147483648ull, "2147483648", 2147483647},
      {3000000000ull, "3000000000", 2147483647},
      {4294967295ull, "4294967295", 2147483647},
      {1099511627776ull, "1099511627776", 2147483647},  // 64-bit targets only
  };
  for (const auto& c : cases) {
    // Where the handle has 32 bits, 1099511627776 does not fit and the cast would turn it into 0,
    // so the row is skipped.
    if (c.handle > std::numeric_limits<pthread_t>::max()) continue;
    SCOPED_TRACE(c.text);
    const std::thread::id id = IdOfHandle(static_cast<pthread_t>(c.handle));
    EXPECT_EQ(kq::osal::getThreadIdOfString(id), c.text);
    EXPECT_EQ(kq::osal::ConvertTID(id), c.expected);
  }
}

// The product and the division are done in 64 bits and only the quotient is cut to 32. So 3 x 512
// = 1536 bytes give 1 KiB, and 1073741825 x 4096 / 1024 = 4294967300 leaves 4 after the cut.
TEST(BlocksToKib, MultipliesInSixtyFourBitsAndCutsTheQuotient) {
  const struct {
    uint64_t blocks, block_size;
    uint32_t kib;
  } cases[] = {
      {1000, 4096, 4000},
      {250, 4096, 1000},
      {3, 512, 1},  // rounded down
      {0, 4096, 0},
      {2097152, 4096, 8388608},         // 8 GiB: a 32-bit product wraps
      {1073741823, 4096, 4294967292u},  // just below 4 TiB
      {1073741824, 4096, 0},            // 4 TiB wraps around
      {1073741825, 4096, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.blocks) + " x " +
                 std::to_string(c.block_size));
    EXPECT_EQ(kq::osal::BlocksToKib(c.blocks, c.block_size), c.kib);
  }
}

TEST(KqDf, ReportsFreeThenTotalAsStatfsSeesThem) {
  for (const char* path : {"/", "/tmp", ".", "/proc", "/dev"}) {
    SCOPED_TRACE(path);
    // Retry while the file system changes between the readings.
    bool stable = false;
    for (int attempt = 0; attempt < 50 && !stable; ++attempt) {
      struct statfs before {
      }, after{};
      ASSERT_EQ(statfs(path, &before), 0);
      // Starting from 1 exposes a call that returns success without storing anything when a file
      // system reports zero blocks.
      uint32_t free_kib = 1, total_kib = 1;
      ASSERT_EQ(kq::osal::kq_df(path, &free_kib, &total_kib), 0);
      ASSERT_EQ(statfs(path, &after), 0);
      // Equal counts on both sides of the call are taken to mean that kq_df() saw the same
      // numbers; otherwise the attempt is dropped and repeated, up to 50 times per path.
      if (before.f_bfree != after.f_bfree ||
          before.f_blocks != after.f_blocks) {
        continue;
      }
      stable = true;
      const auto bsize = static_cast<uint64_t>(before.f_bsize);
      // The expected value uses f_bfree, all free blocks, and not the smaller f_bavail that
      // unprivileged users may fill.
      EXPECT_EQ(free_kib, static_cast<uint32_t>(before.f_bfree * bsize / 1024));
      EXPECT_EQ(total_kib,
                static_cast<uint32_t>(before.f_blocks * bsize / 1024));
    }
    EXPECT_TRUE(stable);
  }
  // Needs a capture that was empty at the start, as Logs() also holds lines from cases run earlier
  // in the same process.
  EXPECT_TRUE(kq_test::Logs().empty());
}

TEST(KqDf, PathThatCannotBeQueriedStoresZeroAndReturnsMinusOne) {
  // A recognisable nonzero start value proves that the zeros below were stored by the failing
  // call.
  uint32_t free_kib = 0xDEADBEEF, total_kib = 0xDEADBEEF;
  EXPECT_EQ(kq::osal::kq_df("/kq_osal/no/such/path", &free_kib, &total_kib),
            -1);
  EXPECT_EQ(free_kib, 0u);
  EXPECT_EQ(total_kib, 0u);
  ASSERT_EQ(kq_test::Logs().size(), 1u);
  EXPECT_EQ(kq_test::Logs()[0].level, 300);
  EXPECT_EQ(kq_test::Logs()[0].func, "kq_df");
}

TEST(KqDf, NullArgumentsAreRefused) {
  uint32_t free_kib = 7, total_kib = 7;
  // A refused call still clears each output it was given, so callers never read an old value after
  // -1.
  EXPECT_EQ(kq::osal::kq_df(nullptr, &free_kib, &total_kib), -1);
  EXPECT_EQ(free_kib, 0u);
  EXPECT_EQ(total_kib, 0u);
  // Set again because the previous call left it at 0, which would hide a missing store.
  total_kib = 7;
  EXPECT_EQ(kq::osal::kq_df("/", nullptr, &total_kib), -1);
  EXPECT_EQ(total_kib, 0u);
  free_kib = 7;
  EXPECT_EQ(kq::osal::kq_df("/", &free_kib, nullptr), -1);
  EXPECT_EQ(free_kib, 0u);
  EXPECT_EQ(kq_test::CountLogs(300, "Invalid param"), 3u);
  // Three refused calls give one line each, and the equal total shows that nothing else was
  // logged.
  EXPECT_EQ(kq_test::Logs().size(), 3u);
}

}  // namespace
