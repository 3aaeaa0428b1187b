// SPDX-License-Identifier: MIT
// kq_state_word: an object's life-cycle phase and its flags in one atomic
// word, as the executor and the worker pool keep them. Every question about
// the object's state (does it take work, has its loop ended) is derived from
// one load of the word; the phase moves only through MoveTo() and TryMove(),
// which assert that the move is one the object's table allows.
//
// Traits gives the phase type (an enum whose values fit kPhaseBits), the
// number of phase bits and the table: static bool Legal(phase from, phase
// to). Flags are the bits above the phase's; a flag that stands for "in
// progress" may be cleared again, every other one only ever raised. Any
// thread; loads and changes are sequentially consistent unless a caller asks
// for less.
#ifndef KQ_OSAL_SRC_FOUNDATION_STATE_WORD_H
#define KQ_OSAL_SRC_FOUNDATION_STATE_WORD_H

#include <atomic>
#include <cstdint>

#include "foundation/assert.h"

namespace kq {
namespace osal {

template <typename Traits>
class kq_state_word {
 public:
  using phase = typename Traits::phase;
  using word = uint32_t;
  static constexpr word kPhaseMask = (word{1} << Traits::kPhaseBits) - 1;

  explicit kq_state_word(phase initial) noexcept
      : word_(static_cast<word>(initial)) {}
  kq_state_word(const kq_state_word&) = delete;
  kq_state_word& operator=(const kq_state_word&) = delete;

  static constexpr phase PhaseOf(word w) noexcept {
    return static_cast<phase>(w & kPhaseMask);
  }

  word Load(
      std::memory_order order = std::memory_order_seq_cst) const noexcept {
    return word_.load(order);
  }
  phase Phase() const noexcept { return PhaseOf(Load()); }
  bool Has(word flags) const noexcept { return (Load() & flags) != 0; }

  // Raises @p flags (bits above the phase); returns the word before.
  word Raise(word flags) noexcept {
    KQ_ASSERT((flags & kPhaseMask) == 0);
    return word_.fetch_or(flags);
  }

  // Clears @p flags, for a flag that marks something in progress.
  void Clear(word flags) noexcept {
    KQ_ASSERT((flags & kPhaseMask) == 0);
    word_.fetch_and(~flags);
  }

  // Moves the phase to @p to, which must be a legal move from the phase the
  // word holds; returns the word before.
  word MoveTo(phase to) noexcept {
    word old = word_.load();
    for (;;) {
      KQ_ASSERT(Traits::Legal(PhaseOf(old), to));
      if (word_.compare_exchange_weak(old, (old & ~kPhaseMask) | Bits(to))) {
        return old;
      }
    }
  }

  // Moves the phase from @p from to @p to (a legal move) when it is @p from;
  // false, and nothing changed, otherwise.
  bool TryMove(phase from, phase to) noexcept {
    KQ_ASSERT(Traits::Legal(from, to));
    word old = word_.load();
    while (PhaseOf(old) == from) {
      if (word_.compare_exchange_weak(old, (old & ~kPhaseMask) | Bits(to))) {
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr word Bits(phase p) noexcept { return static_cast<word>(p); }

  std::atomic<word> word_;
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_FOUNDATION_STATE_WORD_H
