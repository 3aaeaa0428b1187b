// SPDX-License-Identifier: MIT
// kq_wait_handler: the one handler type of the library's internal timer waits
// (the watchdog's period, the outside feeds' chains, event waits). Posted
// jobs go through the job queue (foundation/job_queue.h) instead.
//
// Asio builds its wait machinery (the operation class, its completion
// function, its memory recycling) once per handler type. A lambda handed to
// async_wait() directly is a type of its own, so each call site would
// instantiate all of it again; wrapped in kq_wait_handler they share one
// instantiation, and each call site adds only a small manager function.
//
// The callable lives inside the handler when it fits kSize bytes and kAlign
// and moves without throwing; any other callable (an event's std::function
// in libc++, which is larger and 16-byte aligned) is kept on the heap behind
// a pointer that does fit. The handler is move-only; a moved-from handler
// holds nothing and must not be called. A call forwards the wait's error
// code to the callable. Exceptions from the callable pass through
// unchanged. Asio sees no associated allocator or executor of its own: the
// defaults apply, as for the plain lambdas the jobs replace.
#ifndef KQ_OSAL_SRC_FOUNDATION_WAIT_HANDLER_H
#define KQ_OSAL_SRC_FOUNDATION_WAIT_HANDLER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <system_error>
#include <type_traits>
#include <utility>

namespace kq {
namespace osal {

class kq_wait_handler {
 public:
  // Room for the largest internal wait: an event's std::function (four
  // pointers in libstdc++).
  static constexpr std::size_t kSize = 4 * sizeof(void*);
  static constexpr std::size_t kAlign = 8;

  template <typename Function,
            typename Stored = typename std::decay<Function>::type,
            typename = typename std::enable_if<
                !std::is_same<Stored, kq_wait_handler>::value>::type>
  explicit kq_wait_handler(Function&& function)
      : manage_(&Manage<Kept<Stored>>) {
    if constexpr (Fits<Stored>()) {
      ::new (static_cast<void*>(storage_))
          Stored(std::forward<Function>(function));
    } else {
      ::new (static_cast<void*>(storage_)) Boxed<Stored>{
          std::make_unique<Stored>(std::forward<Function>(function))};
    }
  }

  kq_wait_handler(kq_wait_handler&& other) noexcept : manage_(other.manage_) {
    if (manage_ != nullptr) {
      manage_(kMove, storage_, other.storage_, nullptr);
      other.manage_ = nullptr;
    }
  }
  kq_wait_handler& operator=(kq_wait_handler&&) = delete;
  kq_wait_handler(const kq_wait_handler&) = delete;
  kq_wait_handler& operator=(const kq_wait_handler&) = delete;

  ~kq_wait_handler() {
    if (manage_ != nullptr) manage_(kDestroy, storage_, nullptr, nullptr);
  }

  // The wait's completion.
  void operator()(const std::error_code& result) {
    manage_(kCall, storage_, nullptr, &result);
  }

 private:
  // The handler's own move is noexcept (Asio moves handlers in places that
  // must not throw), so a callable kept inside must move without throwing.
  template <typename Stored>
  static constexpr bool Fits() {
    return sizeof(Stored) <= kSize && alignof(Stored) <= kAlign &&
           std::is_nothrow_move_constructible<Stored>::value;
  }
  template <typename Stored>
  struct Boxed {
    std::unique_ptr<Stored> callable;
    void operator()(const std::error_code& result) { (*callable)(result); }
  };
  template <typename Stored>
  using Kept =
      typename std::conditional<Fits<Stored>(), Stored, Boxed<Stored>>::type;

  enum Operation { kCall, kMove, kDestroy };
  using Manager = void (*)(Operation, void* self, void* other,
                           const std::error_code* result);

  // kMove builds the callable in @p self from the one in @p other and ends
  // that one, so a moved-from handler needs no destruction.
  template <typename Stored>
  static void Manage(Operation operation, void* self, void* other,
                     const std::error_code* result) {
    switch (operation) {
      case kCall:
        (*static_cast<Stored*>(self))(*result);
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
  }

  alignas(kAlign) unsigned char storage_[kSize];
  Manager manage_;
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_FOUNDATION_WAIT_HANDLER_H
