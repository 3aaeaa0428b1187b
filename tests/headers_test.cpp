// SPDX-License-Identifier: MIT
// Every public header compiles on its own (each is included first in its
// own translation unit elsewhere); here the umbrella header must give the
// whole interface.
#include <gtest/gtest.h>

#include "kq_log/kq_log.h"
#include "kq_osal/kq_osal.h"

TEST(UmbrellaHeader, DeclaresEveryFamily) {
  using namespace kq::osal;
  EXPECT_EQ(sizeof(kq_mq_msg), 12u);
  EXPECT_EQ(sizeof(kq_mq_msg_ex), 280u);
  EXPECT_EQ(static_cast<int>(KQ_LOG_LEVEL_ERROR), 300);
  EXPECT_EQ(static_cast<int>(KQ_LOG_LEVEL_NOTICE), 400);
  x_tm_t tm{};
  (void)tm;
  int (*exec)(const char*) = &kq::proc::ExecProc;
  EXPECT_NE(exec, nullptr);
}
