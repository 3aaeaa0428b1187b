// SPDX-License-Identifier: MIT
// kq_wait_handler: a callable that fits is kept inside the handler, any
// other (too large, over-aligned, or with a move that may throw) on the
// heap; either way it is built once, follows the handler through its moves,
// receives the wait's error code and is destroyed once. The heap path is
// what an event's std::function takes in libc++.
#include "foundation/wait_handler.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <system_error>
#include <utility>

using kq::osal::kq_wait_handler;

namespace {

struct tally {
  int built = 0;
  int live = 0;
  int calls = 0;
  std::error_code last;
  const void* called = nullptr;  // the callable's address at the call
};

// A callable of @p Size bytes (at least), aligned to @p Align, whose move
// may throw unless @p NothrowMove.
template <std::size_t Size, std::size_t Align, bool NothrowMove>
struct alignas(Align) probe {
  explicit probe(tally& t) : counts(&t) {
    ++counts->built;
    ++counts->live;
  }
  probe(probe&& other) noexcept(NothrowMove) : counts(other.counts) {
    ++counts->live;
  }
  probe(const probe&) = delete;
  ~probe() { --counts->live; }
  void operator()(const std::error_code& result) {
    ++counts->calls;
    counts->last = result;
    counts->called = this;
  }
  tally* counts;
  unsigned char room[Size > sizeof(tally*) ? Size - sizeof(tally*) : 1] = {};
};

using fits = probe<sizeof(void*), alignof(void*), true>;
using too_large = probe<kq_wait_handler::kInlineSize + 1, alignof(void*), true>;
using over_aligned =
    probe<sizeof(void*), 2 * kq_wait_handler::kInlineAlign, true>;
using throwing_move = probe<sizeof(void*), alignof(void*), false>;

// Builds a handler, moves it twice, calls the last one and drops them all;
// returns whether the callable was inside the handler that called it.
template <class Callable>
bool BuildMoveCall(tally& counts) {
  const std::error_code error = asio::error::operation_aborted;
  kq_wait_handler first{Callable(counts)};
  kq_wait_handler second(std::move(first));
  kq_wait_handler third(std::move(second));
  third(error);
  EXPECT_EQ(counts.last, error);
  const char* const begin = reinterpret_cast<const char*>(&third);
  const char* const called = static_cast<const char*>(counts.called);
  return called >= begin && called < begin + sizeof third;
}

TEST(WaitHandler, CallableFollowsTheMovesAndIsDestroyedOnce) {
  const struct {
    const char* name;
    bool (*run)(tally&);
    bool inside;  // kept inside the handler, else on the heap
  } cases[] = {
      {"fits", &BuildMoveCall<fits>, true},
      {"too large", &BuildMoveCall<too_large>, false},
      {"over-aligned", &BuildMoveCall<over_aligned>, false},
      {"move may throw", &BuildMoveCall<throwing_move>, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tally counts;
    EXPECT_EQ(c.run(counts), c.inside);
    EXPECT_EQ(counts.built, 1);
    EXPECT_EQ(counts.calls, 1);
    EXPECT_EQ(counts.live, 0);
  }
}

// Asio moves the handler into its operation and calls it with the wait's
// result; a handler destroyed unrun with the loop destroys its callable.
TEST(WaitHandler, TimerWaitCallsOrDestroysAHeapCallable) {
  tally counts;
  {
    asio::io_context io;
    asio::steady_timer fired(io, std::chrono::milliseconds(0));
    fired.async_wait(kq_wait_handler{too_large(counts)});
    asio::steady_timer never(io, std::chrono::hours(1));
    never.async_wait(kq_wait_handler{too_large(counts)});
    EXPECT_EQ(io.run_one_for(std::chrono::seconds(10)), 1u);
    EXPECT_EQ(counts.calls, 1);
    EXPECT_EQ(counts.last, std::error_code());
  }
  EXPECT_EQ(counts.built, 2);
  EXPECT_EQ(counts.calls, 1);
  EXPECT_EQ(counts.live, 0);
}

}  // namespace
