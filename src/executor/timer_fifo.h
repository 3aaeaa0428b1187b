// SPDX-License-Identifier: MIT
// kq_timer_fifo: the first-in first-out queue of idle timer records.
//
// A ring over a vector that only grows. std::deque would do the same job but
// frees and re-allocates one block every few dozen push/pop cycles, and
// starting and ending pooled timers must not allocate once the pool is warm.
// Owned by one executor and used only on its thread.
#ifndef KQ_OSAL_SRC_EXECUTOR_TIMER_FIFO_H
#define KQ_OSAL_SRC_EXECUTOR_TIMER_FIFO_H

#include <cstddef>
#include <utility>
#include <vector>

#include "foundation/assert.h"

namespace kq {
namespace osal {

// T is default-constructible and move-assignable (a map node handle).
template <typename T>
class kq_timer_fifo {
 public:
  bool empty() const { return count_ == 0; }

  // Makes room for @p n values, so that up to @p n pushes never allocate or
  // throw. Call it before the value to be pushed exists.
  void reserve(std::size_t n) {
    if (n > slots_.size()) Grow(n);
  }

  // Joins @p value at the back.
  void push_back(T&& value) {
    reserve(count_ + 1);
    KQ_ASSERT(count_ < slots_.size());
    slots_[Slot(count_)] = std::move(value);
    ++count_;
  }

  // Takes the value at the front (the one that joined first). The queue must
  // not be empty.
  T pop_front() {
    KQ_ASSERT(count_ > 0);
    T value = std::move(slots_[head_]);
    head_ = Slot(1);
    --count_;
    return value;
  }

 private:
  // Out of line: the growth moves and destroys node handles (and would
  // inline a timer record's destruction wherever a push may grow), while
  // a warm queue never grows.
  __attribute__((noinline)) void Grow(std::size_t n) {
    std::size_t capacity = slots_.empty() ? 4 : slots_.size();
    while (capacity < n) capacity *= 2;
    std::vector<T> bigger(capacity);
    for (std::size_t i = 0; i < count_; ++i) {
      bigger[i] = std::move(slots_[Slot(i)]);
    }
    slots_.swap(bigger);
    head_ = 0;
  }

  // Index of the i-th value from the front; the capacity is a power of two.
  std::size_t Slot(std::size_t i) const {
    return (head_ + i) & (slots_.size() - 1);
  }

  std::vector<T> slots_;  // empty, or a power of two long
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_EXECUTOR_TIMER_FIFO_H
