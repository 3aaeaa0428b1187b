// SPDX-License-Identifier: MIT
// The C library's heap in use, for cases that bound what the library keeps
// after work is done: glibc's mallinfo2(), the bytes of small blocks in use
// in every arena (uordblks) plus those of blocks mapped on their own
// (hblkhd). Measure in a child process (RunInChild), which no other case's
// threads and allocations reach, and compare two readings of the same
// child, never absolute figures.
//
// AddressSanitizer, ThreadSanitizer and valgrind replace malloc; whether
// mallinfo2() still sees the process's allocations then depends on the
// tool, so a case asks HeapInUseIsMeasured() first and skips when it says
// no.
#ifndef KQ_OSAL_TESTS_SUPPORT_HEAP_IN_USE_H
#define KQ_OSAL_TESTS_SUPPORT_HEAP_IN_USE_H

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <vector>

namespace kq_test {

inline std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Whether 4 MiB of small blocks show in HeapInUse() (at least 3 MiB of
// them, and the same again gone once they are freed).
inline bool HeapInUseIsMeasured() {
  constexpr std::size_t kBlocks = 16384;
  constexpr std::size_t kBytes = 256;
  constexpr std::size_t kShown = 3u << 20;
  std::vector<void*> blocks(kBlocks, nullptr);
  const std::size_t before = HeapInUse();
  for (void*& block : blocks) block = std::malloc(kBytes);
  const std::size_t taken = HeapInUse();
  for (void* block : blocks) std::free(block);
  const std::size_t after = HeapInUse();
  return taken >= before + kShown && taken >= after + kShown;
}

// The reason a case gives when it skips.
constexpr const char* kHeapNotMeasured =
    "mallinfo2() does not see this process's allocations (a sanitizer or "
    "valgrind replaces malloc), so the heap in use cannot be bounded here";

}  // namespace kq_test

#endif  // KQ_OSAL_TESTS_SUPPORT_HEAP_IN_USE_H
