// SPDX-License-Identifier: MIT
// The calendar rule that the time tests and the calendar fuzzer check the
// library against, written independently of the library: month lengths with
// a 29 February in every year divisible by four (exact from 1901 to 2099,
// which holds every year the tests reach).
#ifndef KQ_OSAL_TESTS_SUPPORT_CALENDAR_H
#define KQ_OSAL_TESTS_SUPPORT_CALENDAR_H

namespace kq_test {

// Days in month @p mon (0 = January) of @p year.
inline int MonthLength(int year, int mon) {
  static const int kLength[12] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  return mon == 1 && year % 4 == 0 ? 29 : kLength[mon];
}

}  // namespace kq_test

#endif  // KQ_OSAL_TESTS_SUPPORT_CALENDAR_H
