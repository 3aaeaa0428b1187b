// SPDX-License-Identifier: MIT
/// @file
/// Machinery behind the templates of the public headers (Post(), Call(),
/// the worker pool's Submit()): the one record of a queued unit of work.
/// Not part of the documented interface; applications never name it.
#ifndef KQ_OSAL_DETAIL_JOB_H
#define KQ_OSAL_DETAIL_JOB_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <new>
#include <type_traits>
#include <utility>

#include "kq_osal/export.h"

namespace kq {
namespace osal {
/// @cond KQ_OSAL_INTERNAL
namespace detail {

// A job: one unit of work that the library queues, whatever carries it (an
// executor's loop, a worker pool's queue). Every job is built in a block of
// AllocateJobBlock(), its callable right behind this head; the room in
// front of the head is the queue's, for a record of its own (Asio's record
// of the posted handler).
//
// The one contract: a job is finished exactly once, by finish(job, true),
// which runs the callable, or finish(job, false), which does not; both then
// destroy the callable and free the block, also when the callable throws.
// Whoever holds a job that will never run finishes it unrun.
// Where a job came from, for the watchdog's report and the slow-job line:
// a call site (file, function, line, as the caller's default arguments give
// them), the function that an Invoke() calls, or one of the library's own
// jobs (a fixed description). Pointers to string literals, code and type
// information, never owned and valid for ever.
struct kq_origin {
  enum kind_t : uint32_t {
    kUnknown = 0,
    kSite = 1,      // what: the file; function, line
    kFunction = 2,  // what: the code of the function called
    kType = 3,      // what: the std::type_info of the callable called
    kLibrary = 4,   // what: a description ("the quit job")
  };
  const void* what = nullptr;
  const char* function = nullptr;
  uint32_t line = 0;
  uint32_t kind = kUnknown;

  static kq_origin Library(const char* description) noexcept {
    return kq_origin{description, nullptr, 0, kLibrary};
  }
};

struct kq_job {
  void (*finish)(kq_job* job, bool run);
  // Link of the queue that holds the job (a worker pool's list); a queue
  // that does not link its jobs leaves it alone.
  kq_job* next = nullptr;
  // Bytes in front of the head that belong to the block (set by the block's
  // maker, see AllocateJobBlock()).
  uint32_t room = 0;
  // The queue's bits. kRoomTaken: the queue took the room for a record of
  // its own; kApplication: an application's job (counted apart when finished
  // unrun).
  uint32_t flags = 0;
  kq_origin origin;

  enum : uint32_t { kRoomTaken = 1, kApplication = 2 };
};

// Where a job of @p size bytes (the head and its callable, aligned for new)
// goes in a new block, with @p room bytes in front of it for the record of
// the queue that will carry it (the room its executor asks for, 0 for a
// queue that keeps no record; a multiple of the new alignment). Small blocks
// come from the calling thread's cache and go back to it when the job is
// finished (a warm job allocates nothing). Throws std::bad_alloc. Any
// thread.
KQ_OSAL_API void* AllocateJobBlock(std::size_t size, uint32_t room);
// Frees the block of a job of @p size bytes at @p job whose room is
// @p room. Any thread.
KQ_OSAL_API void FreeJobBlock(void* job, std::size_t size,
                              uint32_t room) noexcept;

// Selects the constructor of kq_job_of that builds its callable from several
// arguments, braced (an aggregate's members are built in place).
struct kq_emplace_tag {};

// A callable with a member Unrun() is told when its job is finished unrun,
// before it is destroyed (a worker pool's continuation then still reaches
// its executor, with the error).
template <class Fn, class = void>
struct kq_has_unrun : std::false_type {};
template <class Fn>
struct kq_has_unrun<Fn, std::void_t<decltype(std::declval<Fn&>().Unrun())>>
    : std::true_type {};

// The job of a callable of type Fn.
template <class Fn>
struct kq_job_of final : kq_job {
  template <class F>
  kq_job_of(uint32_t block_room, F&& f)
      : kq_job{&kq_job_of::Finish, nullptr, block_room, 0, {}},
        fn(std::forward<F>(f)) {}
  template <class... Args>
  kq_job_of(uint32_t block_room, kq_emplace_tag, Args&&... args)
      : kq_job{&kq_job_of::Finish, nullptr, block_room, 0, {}},
        fn{std::forward<Args>(args)...} {}

  static void Finish(kq_job* base, bool run) {
    // Destroys the callable and frees the block however fn() leaves: a
    // throwing job must not leak what it captured.
    struct destroyer {
      kq_job_of* job;
      ~destroyer() {
        const uint32_t room = job->room;
        job->~kq_job_of();
        FreeJobBlock(job, sizeof(kq_job_of), room);
      }
    } const destroy{static_cast<kq_job_of*>(base)};
    if (run) {
      static_cast<void>(destroy.job->fn());
    } else if constexpr (kq_has_unrun<Fn>::value) {
      destroy.job->fn.Unrun();
    }
  }

  Fn fn;
};

// Builds the job of a callable of type Fn from @p args in a new block with
// @p room bytes in front of it (see AllocateJobBlock()); the block is freed
// again when building throws.
template <class Fn, class... Args>
kq_job* MakeJob(uint32_t room, Args&&... args) {
  using Job = kq_job_of<Fn>;
  static_assert(alignof(Job) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                "over-aligned callables are not supported");
  void* const place = AllocateJobBlock(sizeof(Job), room);
  try {
    return ::new (place) Job(room, std::forward<Args>(args)...);
  } catch (...) {
    FreeJobBlock(place, sizeof(Job), room);
    throw;
  }
}

// Inside a catch (...) block: true when the stack is being unwound by
// pthread_exit() or a cancellation, which must go on (rethrown) to end the
// thread. glibc unwinds with an exception that is no C++ object, so it has
// no exception_ptr.
inline bool IsThreadExitUnwind() noexcept { return !std::current_exception(); }

// The callable of a job whose caller waits on a future (Call(), the worker
// pool's Submit()): runs fn and hands its value or exception to the promise.
// Destroyed unrun, it breaks the promise (std::future_error,
// broken_promise). pthread_exit() or a cancellation inside fn unwinds on and
// ends the thread; the promise then breaks as the job is destroyed.
template <class Fn, class R>
struct kq_promise_job {
  void operator()() {
    try {
      Fulfil(std::is_void<R>());
    } catch (...) {
      if (IsThreadExitUnwind()) throw;
      promise.set_exception(std::current_exception());
    }
  }
  void Fulfil(std::true_type) {
    fn();
    promise.set_value();
  }
  void Fulfil(std::false_type) { promise.set_value(fn()); }

  Fn fn;
  std::promise<R> promise;
};

}  // namespace detail
/// @endcond
}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_DETAIL_JOB_H
