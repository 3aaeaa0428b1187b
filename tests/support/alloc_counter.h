// SPDX-License-Identifier: MIT
// The one allocation counter of the tests and the benchmarks: counts calls
// of the global operator new (every form: plain, array, nothrow, aligned),
// either on the threads that asked for it (a test counts what one thread's
// code allocates) or on every thread (a benchmark counts what its producers
// and loops allocate together).
//
// Linking alloc_counter.cpp into a binary replaces that binary's global
// operator new and delete (malloc/free underneath), so link it only into the
// binaries that need it. Each thread counts into a cache line of its own, so
// that counting on several threads at once adds no contended line to what
// is measured. Any thread may call these functions.
#ifndef KQ_OSAL_TESTS_SUPPORT_ALLOC_COUNTER_H
#define KQ_OSAL_TESTS_SUPPORT_ALLOC_COUNTER_H

#include <cstddef>
#include <string>

namespace kq_test {

// Starts or stops counting the allocations of the calling thread.
void CountAllocationsOnThisThread(bool on);
// Starts or stops counting the allocations of every thread, whatever each
// thread chose for itself.
void CountAllocationsOnEveryThread(bool on);
// Allocations counted so far, on every thread that counted. Read it after
// waiting for the work that it counts (an acquire on that work's end), so
// that every counted allocation is visible.
std::size_t CountedAllocations();
// Sets the count back to zero; allocations counted meanwhile on other
// threads may survive it.
void ResetCountedAllocations();
// The sizes in bytes of the last allocations counted since the reset (up to
// eight per counting thread), for a failure's message: "none" when nothing
// was counted. Allocates: call it with counting off.
std::string CountedSizes();

// Allocations made on this thread while @p body runs.
template <class Body>
std::size_t AllocationsOf(Body&& body) {
  ResetCountedAllocations();
  CountAllocationsOnThisThread(true);
  body();
  CountAllocationsOnThisThread(false);
  return CountedAllocations();
}

}  // namespace kq_test

#endif  // KQ_OSAL_TESTS_SUPPORT_ALLOC_COUNTER_H
