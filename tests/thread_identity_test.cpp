// SPDX-License-Identifier: MIT
#include "kq_osal/thread_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <type_traits>

#include "support/child_expect.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "util/disk_space.h"

namespace {

// std::thread::id holds the POSIX handle and nothing else; building one from
// a chosen handle lets the tests reach values no live thread has here.
std::thread::id IdOfHandle(pthread_t handle) {
  // The memcpy below is valid only while both types have the same size and the id is trivially
  // copyable; a standard library that differs stops the build here.
  static_assert(sizeof(std::thread::id) == sizeof(pthread_t),
                "std::thread::id is the POSIX handle");
  static_assert(std::is_trivially_copyable<std::thread::id>::value, "");
  std::thread::id id;
  std::memcpy(static_cast<void*>(&id), &handle, sizeof handle);
  return id;
}

TEST(ThreadIdText, EmptyIdentityHasItsOwnTextAndConvertsToZero) {
  EXPECT_EQ(kq::osal::getThreadIdOfString(std::thread::id()),
            "thread::id of a non-executing thread");
  EXPECT_EQ(kq::osal::ConvertTID(std::thread::id()), 0);
}

// The expected number is worked out from the real handle, so the test holds whether that handle
// fits in 31 bits or is a larger address, which must come back as 2147483647.
TEST(ThreadIdText, LiveThreadGivesTheDigitsOfItsPosixHandle) {
  const auto handle = static_cast<unsigned long>(pthread_self());
  const std::string text =
      kq::osal::getThreadIdOfString(std::this_thread::get_id());
  EXPECT_EQ(text, std::to_string(handle));
  EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(kq::osal::ConvertTID(std::this_thread::get_id()),
            handle > 2147483647ul ? 2147483647 : static_cast<int32_t>(handle));
}

TEST(ThreadIdText, TwoLiveThreadsGiveDifferentTexts) {
  std::promise<std::string> other;
  std::promise<void> release;
  std::thread thread([&] {
    other.set_value(kq::osal::getThreadIdOfString(std::this_thread::get_id()));
    // Keeps this thread alive until both texts have been compared: the system may give a finished
    // thread's handle to a new one. The bound ends the wait even if no release comes.
    release.get_future().wait_for(std::chrono::seconds(30));
  });
  auto text = other.get_future();
  ASSERT_EQ(text.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(text.get(),
            kq::osal::getThreadIdOfString(std::this_thread::get_id()));
  release.set_value();
  thread.join();
}

TEST(ConvertTID, SaturatesToThirtyTwoBitsOnEveryTarget) {
  // 2147483647 is the last value returned unchanged and 2147483648 the first one capped. Plain
  // truncation would turn 4294967295 into -1 and 1099511627776 (2 to the 40th) into 0, the result
  // for an empty identity.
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
    // Where pthread_t has 32 bits the cast below would cut the largest handle to 0, so that row is
    // left out.
    if (c.handle > std::numeric_limits<pthread_t>::max()) continue;
    SCOPED_TRACE(c.text);
    const std::thread::id id = IdOfHandle(static_cast<pthread_t>(c.handle));
    EXPECT_EQ(kq::osal::getThreadIdOfString(id), c.text);
    EXPECT_EQ(kq::osal::ConvertTID(id), c.expected);
  }
}

TEST(BlocksToKib, MultipliesInSixtyFourBitsAndCutsTheQuotient) {
  // The product comes before the division: 3 x 512 = 1536 gives 1, while dividing 512 by 1024
  // first would give 0. Only the quotient is cut to 32 bits, so 1073741825 x 4 KiB = 4294967300
  // leaves 4.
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

// The exit status of a child that cannot make its quiet file system.
constexpr int kNoQuietFileSystem = 77;

// On a file system that nothing else writes while the case runs: a 4 MiB
// tmpfs, mounted in a mount namespace of the child's own (whose mounts are
// private, so nothing reaches the machine's), on a temporary folder. Every
// reading there is exact: free then total, as statfs() sees them and as
// the files written make them.
TEST(KqDf, ReportsFreeThenTotalAsStatfsSeesThem) {
  // A writable array, because mkdtemp() replaces the X characters in place; the child and the
  // final rmdir() use the resulting name.
  char folder[] = "/tmp/kq_osal_df_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr) << std::strerror(errno);
  const kq_test::ChildResult child = kq_test::RunInChild(
      [&folder] {
        // The order matters: the new namespace starts as a copy whose mounts may still be shared
        // with the parent's, so they are made private before the tmpfs is mounted. The chain stops
        // at the first failure, leaving its errno for the message.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("kq_osal_df", folder, "tmpfs", 0, "size=4m") != 0) {
          std::fprintf(stderr, "%s\n", std::strerror(errno));
          // _exit() does not flush stdio, and the parent takes the skip reason from this line.
          std::fflush(stderr);
          _exit(kNoQuietFileSystem);
        }
        const std::string file = std::string(folder) + "/written";
        const struct {
          const char* name;
          std::size_t bytes_written;  // in all, so far
          uint32_t free_kib;
        } cases[] = {
            {"empty", 0, 4096},
            {"1 MiB written", 1u << 20, 3072},
            {"3 MiB written", 3u << 20, 1024},
        };
        // Carried across the cases: the third appends only the 2 MiB that are missing, which
        // leaves 4096 - 3072 = 1024 KiB free.
        std::size_t written = 0;
        for (const auto& c : cases) {
          std::fprintf(stderr, "case: %s\n", c.name);
          const int fd =
              open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
          KQ_CHILD_CHECK(fd >= 0);
          const std::string page(4096, 'k');
          for (; written < c.bytes_written; written += page.size()) {
            // A short write fails the case, since the count of bytes written would no longer match
            // the file.
            KQ_CHILD_CHECK(write(fd, page.data(), page.size()) ==
                           static_cast<ssize_t>(page.size()));
          }
          close(fd);
          struct statfs seen {};
          KQ_CHILD_CHECK(statfs(folder, &seen) == 0);
          // Neither start value is an expected result, so an output left unset is noticed.
          uint32_t free_kib = 1, total_kib = 1;
          KQ_CHILD_CHECK(kq::osal::kq_df(folder, &free_kib, &total_kib) == 0);
          // Widened first, so that the products below are computed in 64 bits on 32-bit targets
          // too.
          const auto bsize = static_cast<uint64_t>(seen.f_bsize);
          KQ_CHILD_CHECK(free_kib == seen.f_bfree * bsize / 1024);
          KQ_CHILD_CHECK(total_kib == seen.f_blocks * bsize / 1024);
          // Fixed figures as well as those from statfs(). With an empty file system free and total
          // are both 4096, so only the later cases would show the two outputs swapped.
          KQ_CHILD_CHECK(free_kib == c.free_kib);
          KQ_CHILD_CHECK(total_kib == 4096);
        }
        KQ_CHILD_CHECK(kq_test::Logs().empty());
      },
      std::chrono::seconds(30));
  // The mount and the file written on it existed only in the child's namespace, so here the folder
  // is empty and can be removed.
  rmdir(folder);
  // Only this status means a skip; any other failure of the child reaches the exit status check
  // below.
  if (child.exited && child.exit_status == kNoQuietFileSystem) {
    const std::string why = child.output.substr(0, child.output.find('\n'));
    GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace (" << why
                 << "); the real file systems, which others write "
                 << "meanwhile, are only queried (QueriesTheRealFileSystems)";
  }
  kq_test::ExpectExitStatus(child, 0);
}

// File systems that other programs write meanwhile: only what holds under
// writes (the query succeeds, free is never more than total).
TEST(KqDf, QueriesTheRealFileSystems) {
  for (const char* path : {"/", "/tmp", ".", "/proc", "/dev"}) {
    SCOPED_TRACE(path);
    // Free starts above total, so a query that returned 0 without storing anything would fail the
    // comparison. A file system that reports no blocks passes with 0 and 0.
    uint32_t free_kib = 0xDEADBEEF, total_kib = 0;
    ASSERT_EQ(kq::osal::kq_df(path, &free_kib, &total_kib), 0);
    EXPECT_LE(free_kib, total_kib);
  }
  EXPECT_TRUE(kq_test::Logs().empty());
}

TEST(KqDf, PathThatCannotBeQueriedStoresZeroAndReturnsMinusOne) {
  uint32_t free_kib = 0xDEADBEEF, total_kib = 0xDEADBEEF;
  EXPECT_EQ(kq::osal::kq_df("/kq_osal/no/such/path", &free_kib, &total_kib),
            -1);
  EXPECT_EQ(free_kib, 0u);
  EXPECT_EQ(total_kib, 0u);
  // Fatal on a mismatch, because the next lines index the first record.
  ASSERT_EQ(kq_test::Logs().size(), 1u);
  EXPECT_EQ(kq_test::Logs()[0].level, 300);
  EXPECT_EQ(kq_test::Logs()[0].func, "kq_df");
}

// Whichever argument is null, the outputs that were given are still set to 0. Each is put back to
// 7 before its next call, as the call before has already cleared it.
TEST(KqDf, NullArgumentsAreRefused) {
  uint32_t free_kib = 7, total_kib = 7;
  EXPECT_EQ(kq::osal::kq_df(nullptr, &free_kib, &total_kib), -1);
  EXPECT_EQ(free_kib, 0u);
  EXPECT_EQ(total_kib, 0u);
  total_kib = 7;
  EXPECT_EQ(kq::osal::kq_df("/", nullptr, &total_kib), -1);
  EXPECT_EQ(total_kib, 0u);
  free_kib = 7;
  EXPECT_EQ(kq::osal::kq_df("/", &free_kib, nullptr), -1);
  EXPECT_EQ(free_kib, 0u);
  EXPECT_EQ(kq_test::CountLogs(300, "Invalid param"), 3u);
  // Together with the count above: one line per refused call and no others.
  EXPECT_EQ(kq_test::Logs().size(), 3u);
}

}  // namespace
