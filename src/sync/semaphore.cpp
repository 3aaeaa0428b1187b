// SPDX-License-Identifier: MIT
// Counting semaphore on one 64-bit atomic word and a Linux futex.
//
// The word holds the count in its low half and the number of sleeping
// waiters in its high half. A post publishes its unit and learns whether
// anyone sleeps in ONE atomic update, and afterwards touches the object only
// through a futex wake-up (a system call on the address, no access from user
// space). So the common pattern "a thread waits for a post, then destroys
// the semaphore while the poster is still returning from Post()" is safe,
// and the uncontended paths are a single compare-and-swap.
//
// A sleeper registers in the high half before it sleeps and sleeps only
// while the count half still reads 0 (FUTEX_WAIT compares it atomically with
// going to sleep), so a post between its test and its sleep is never lost.
//
// A timed wait keeps its deadline on the steady clock. A timeout that
// reaches past the clock's range (about 292 years of nanoseconds) has no
// deadline: it waits as Wait() does.
#include "kq_osal/semaphore.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

namespace kq {
namespace osal {
namespace {

constexpr uint64_t kSleeperOne = uint64_t{1} << 32;

using Clock = std::chrono::steady_clock;

uint32_t CountOf(uint64_t word) { return static_cast<uint32_t>(word); }
uint32_t SleepersOf(uint64_t word) { return static_cast<uint32_t>(word >> 32); }

// The count moves modulo 2^32 without carrying into the sleepers' half.
uint64_t WithCount(uint64_t word, uint32_t count) {
  return (word & ~uint64_t{0xFFFFFFFFu}) | count;
}

// FUTEX_WAIT on @p address while it holds 0, for at most @p relative (null:
// no limit). With a 64-bit time_t on a 32-bit target, SYS_futex still reads
// the old 32-bit timespec: it would take the seconds' high half for the
// nanoseconds and sleep whole seconds only, so that a wait polled through
// its last second. futex_time64 (Linux 5.1) reads the 64-bit timespec; an
// older kernel gets the 32-bit form.
void FutexWait(uint32_t* address, const timespec* relative) {
#if defined(SYS_futex_time64)
  if (sizeof(time_t) > sizeof(long)) {
    static std::atomic<bool> time64_missing{false};
    if (!time64_missing.load(std::memory_order_relaxed)) {
      if (syscall(SYS_futex_time64, address, FUTEX_WAIT_PRIVATE, 0u, relative,
                  nullptr, 0) == 0 ||
          errno != ENOSYS) {
        return;
      }
      time64_missing.store(true, std::memory_order_relaxed);
    }
    struct {
      int32_t tv_sec;
      int32_t tv_nsec;
    } relative32{};
    if (relative != nullptr) {
      relative32.tv_sec = relative->tv_sec > INT32_MAX
                              ? INT32_MAX
                              : static_cast<int32_t>(relative->tv_sec);
      relative32.tv_nsec = static_cast<int32_t>(relative->tv_nsec);
    }
    syscall(SYS_futex, address, FUTEX_WAIT_PRIVATE, 0u,
            relative != nullptr ? &relative32 : nullptr, nullptr, 0);
    return;
  }
#endif
  syscall(SYS_futex, address, FUTEX_WAIT_PRIVATE, 0u, relative, nullptr, 0);
}

}  // namespace

struct kq_semaphore::kq_semaphore_ctx {
  explicit kq_semaphore_ctx(int32_t initial)
      : word(static_cast<uint32_t>(initial)) {}

  // Address of the count half, for the futex calls.
  uint32_t* CountAddress() {
    static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t),
                  "the futex needs the plain layout of the word");
    uint32_t* halves = reinterpret_cast<uint32_t*>(&word);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return halves;
#else
    return halves + 1;
#endif
  }

  void Wake(int threads) {
    syscall(SYS_futex, CountAddress(), FUTEX_WAKE_PRIVATE, threads, nullptr,
            nullptr, 0);
  }

  // Adds one unit; returns the word as it was before.
  uint64_t AddUnit() {
    uint64_t old_word = word.load();
    while (!word.compare_exchange_weak(
        old_word, WithCount(old_word, CountOf(old_word) + 1u))) {
    }
    return old_word;
  }

  // Takes a unit if the count is not zero; @p leaving also drops this
  // thread's sleeper registration in the same update.
  bool TryTake(bool leaving) {
    uint64_t old_word = word.load();
    while (CountOf(old_word) != 0) {
      uint64_t new_word = WithCount(old_word, CountOf(old_word) - 1u);
      if (leaving) new_word -= kSleeperOne;
      if (word.compare_exchange_weak(old_word, new_word)) return true;
    }
    return false;
  }

  // The sleeping part of Wait() (@p deadline null) and WaitFor(): registers
  // as a sleeper and takes a unit, or leaves with none once the deadline
  // has passed.
  bool SleepForUnit(const Clock::time_point* deadline);

  // Low half: units available (available whenever not zero, so a negative
  // initial count lets takes pass until posts bring it to zero). High half:
  // threads registered as sleepers in Wait(). Any thread, atomically.
  std::atomic<uint64_t> word;
};

kq_semaphore::kq_semaphore(int32_t initial)
    : state(new kq_semaphore_ctx(initial)) {}

kq_semaphore::~kq_semaphore() = default;

void kq_semaphore::Post() {
  kq_semaphore_ctx* const s = state.get();
  if (SleepersOf(s->AddUnit()) != 0) s->Wake(1);
}

void kq_semaphore::PostAll() {
  kq_semaphore_ctx* const s = state.get();
  if (SleepersOf(s->AddUnit()) != 0) s->Wake(INT_MAX);
}

bool kq_semaphore::kq_semaphore_ctx::SleepForUnit(
    const Clock::time_point* deadline) {
  kq_semaphore_ctx& s = *this;
  s.word.fetch_add(kSleeperOne);
  // Wakings that find no unit (spurious, interrupted, or the unit taken by
  // another thread first) sleep again, for the time left.
  for (;;) {
    if (s.TryTake(true)) return true;
    timespec relative{};
    if (deadline != nullptr) {
      const Clock::duration left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) break;
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      relative.tv_sec = static_cast<time_t>(ns / 1000000000);
      relative.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    // FUTEX_WAIT measures its relative timeout on the monotonic clock, as
    // the steady clock does.
    FutexWait(s.CountAddress(), deadline != nullptr ? &relative : nullptr);
  }
  // Leaving: a post that still counted this thread as a sleeper woke nobody
  // in its place, but its unit stays in the count for the next taker.
  uint64_t old_word = s.word.load();
  for (;;) {
    const bool take = CountOf(old_word) != 0;
    uint64_t new_word = old_word - kSleeperOne;
    if (take) new_word = WithCount(new_word, CountOf(old_word) - 1u);
    if (s.word.compare_exchange_weak(old_word, new_word)) return take;
  }
}

void kq_semaphore::Wait() {
  kq_semaphore_ctx* const s = state.get();
  if (s->TryTake(false)) return;
  s->SleepForUnit(nullptr);
}

int kq_semaphore::TryWait() { return state->TryTake(false) ? 1 : 0; }

int kq_semaphore::WaitFor(std::chrono::milliseconds timeout) {
  kq_semaphore_ctx* const s = state.get();
  if (s->TryTake(false)) return 1;
  if (timeout.count() <= 0) return 0;
  // now() + timeout only when it stays inside the clock's range.
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::time_point::max() - now);
  if (timeout >= room) return s->SleepForUnit(nullptr) ? 1 : 0;
  const Clock::time_point deadline = now + timeout;
  return s->SleepForUnit(&deadline) ? 1 : 0;
}

}  // namespace osal
}  // namespace kq
