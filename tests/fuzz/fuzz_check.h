// SPDX-License-Identifier: MIT
// FUZZ_CHECK(cond): a failed invariant aborts with its place and text, which
// libFuzzer reports as a crash and keeps the input for.
#ifndef KQ_OSAL_TESTS_FUZZ_FUZZ_CHECK_H
#define KQ_OSAL_TESTS_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                    \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                   #cond);                                                  \
      std::abort();                                                         \
    }                                                                       \
  } while (0)

#endif  // KQ_OSAL_TESTS_FUZZ_FUZZ_CHECK_H
