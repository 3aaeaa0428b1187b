// SPDX-License-Identifier: MIT
// kq_wait_handler: the one completion handler type of every wait the library
// starts (timer waits of kq_deadline, descriptor and signal waits, event
// waits). Posted jobs go through the job queue (foundation/job_queue.h).
//
// Asio builds its wait machinery (the operation class, its completion
// function) once per handler type. A lambda handed to async_wait() directly
// is a type of its own, so each call site would instantiate all of it
// again; wrapped in kq_wait_handler they share one instantiation per kind of
// I/O object, and each call site adds only a small manager function.
//
// The callable lives inside the handler when it fits kInlineSize bytes (a
// few pointers: every wait of the library but an event's, whose size is the
// standard library's std::function), and otherwise in a block of its own
// that the handler owns. Asio's record of the wait comes from the block
// caches (foundation/block_cache.h), so a warm wait allocates nothing. The
// handler is move-only; a moved-from handler holds nothing and must not be
// called. A call forwards the wait's results to the callable; exceptions
// from the callable pass through unchanged.
#ifndef KQ_OSAL_SRC_FOUNDATION_WAIT_HANDLER_H
#define KQ_OSAL_SRC_FOUNDATION_WAIT_HANDLER_H

#include <cstddef>
#include <new>
#include <system_error>
#include <type_traits>
#include <utility>

#include "foundation/block_cache.h"

namespace kq {
namespace osal {

class kq_wait_handler {
 public:
  using allocator_type = kq_cached_block_allocator<void>;

  static constexpr std::size_t kInlineSize = 4 * sizeof(void*);
  static constexpr std::size_t kInlineAlign = alignof(void*);

  template <typename Function,
            typename Stored = typename std::decay<Function>::type,
            typename = typename std::enable_if<
                !std::is_same<Stored, kq_wait_handler>::value>::type>
  explicit kq_wait_handler(Function&& function)
      : manage_(&Manage<Stored, Fits<Stored>()>) {
    static_assert(alignof(Stored) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                  "over-aligned callables are not supported");
    if constexpr (Fits<Stored>()) {
      ::new (static_cast<void*>(storage_))
          Stored(std::forward<Function>(function));
    } else {
      void* const place = TakeCachedBlock(sizeof(Stored));
      try {
        Box() = ::new (place) Stored(std::forward<Function>(function));
      } catch (...) {
        GiveCachedBlock(place, sizeof(Stored));
        throw;
      }
    }
  }

  kq_wait_handler(kq_wait_handler&& other) noexcept : manage_(other.manage_) {
    if (manage_ != nullptr) {
      manage_(kMove, storage_, other.storage_, nullptr, 0);
      other.manage_ = nullptr;
    }
  }
  kq_wait_handler& operator=(kq_wait_handler&&) = delete;
  kq_wait_handler(const kq_wait_handler&) = delete;
  kq_wait_handler& operator=(const kq_wait_handler&) = delete;

  ~kq_wait_handler() {
    if (manage_ != nullptr) manage_(kDestroy, storage_, nullptr, nullptr, 0);
  }

  // A timer's, descriptor's or event's completion.
  void operator()(const std::error_code& result) {
    manage_(kCall, storage_, nullptr, &result, 0);
  }
  // A signal set's completion: the error and the signal number.
  void operator()(const std::error_code& result, int number) {
    manage_(kCall, storage_, nullptr, &result, number);
  }

  allocator_type get_allocator() const noexcept { return allocator_type(); }

 private:
  enum Operation { kCall, kMove, kDestroy };
  using Manager = void (*)(Operation, void* self, void* other,
                           const std::error_code* result, int number);

  template <typename Stored>
  static constexpr bool Fits() {
    // The handler's own move is noexcept (Asio moves handlers where they
    // must not throw), so a callable kept inline must move without throwing.
    return sizeof(Stored) <= kInlineSize && alignof(Stored) <= kInlineAlign &&
           std::is_nothrow_move_constructible<Stored>::value;
  }

  // Through void*: the storage is aligned for a pointer (kInlineAlign),
  // which 32-bit ARM's cast-align check cannot see from unsigned char*.
  void*& Box() noexcept {
    return *static_cast<void**>(static_cast<void*>(storage_));
  }

  template <typename Stored>
  static void Invoke(Stored& stored, const std::error_code& result,
                     int number) {
    if constexpr (std::is_invocable<Stored&, const std::error_code&,
                                    int>::value) {
      stored(result, number);
    } else {
      static_cast<void>(number);
      stored(result);
    }
  }

  // kMove builds the callable in @p self from the one in @p other and ends
  // that one, so a moved-from handler needs no destruction.
  template <typename Stored, bool kInline>
  static void Manage(Operation operation, void* self, void* other,
                     const std::error_code* result, int number) {
    if constexpr (kInline) {
      switch (operation) {
        case kCall:
          Invoke(*static_cast<Stored*>(self), *result, number);
          break;
        case kMove: {
          Stored& source = *static_cast<Stored*>(other);
          ::new (self) Stored(std::move(source));
          source.~Stored();
          break;
        }
        case kDestroy:
          static_cast<Stored*>(self)->~Stored();
          break;
      }
    } else {
      Stored*& boxed = *static_cast<Stored**>(self);
      switch (operation) {
        case kCall:
          Invoke(*boxed, *result, number);
          break;
        case kMove:
          boxed = *static_cast<Stored**>(other);
          break;
        case kDestroy:
          boxed->~Stored();
          GiveCachedBlock(boxed, sizeof(Stored));
          break;
      }
    }
  }

  alignas(kInlineAlign) unsigned char storage_[kInlineSize];
  Manager manage_;
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_FOUNDATION_WAIT_HANDLER_H
