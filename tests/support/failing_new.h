// SPDX-License-Identifier: MIT
// Lets a test make one allocation fail. Linking failing_new.cpp into a test
// binary replaces its global operator new and delete (malloc/free
// underneath), so link it only into the binaries that need it.
#ifndef KQ_OSAL_TESTS_SUPPORT_FAILING_NEW_H
#define KQ_OSAL_TESTS_SUPPORT_FAILING_NEW_H

#include <cstddef>

namespace kq_test {

// While armed, the next allocation through operator new of at least
// @p min_size bytes throws std::bad_alloc and disarms; 0 disarms.
void FailNextAllocationFrom(std::size_t min_size);

}  // namespace kq_test

#endif  // KQ_OSAL_TESTS_SUPPORT_FAILING_NEW_H
