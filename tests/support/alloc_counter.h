// SPDX-License-Identifier: MIT
// Counts calls of the global operator new made on threads that asked for it.
// Linking alloc_counter.cpp into a test binary replaces the global operator
// new and delete of that binary (malloc/free underneath), so link it only
// into the binaries that need it.
#ifndef KQ_OSAL_TESTS_SUPPORT_ALLOC_COUNTER_H
#define KQ_OSAL_TESTS_SUPPORT_ALLOC_COUNTER_H

#include <cstddef>

namespace kq_test {

// Starts or stops counting the allocations of the calling thread.
void CountAllocationsOnThisThread(bool on);
// Allocations counted so far, on every thread that counted.
std::size_t CountedAllocations();
void ResetCountedAllocations();

}  // namespace kq_test

#endif  // KQ_OSAL_TESTS_SUPPORT_ALLOC_COUNTER_H
