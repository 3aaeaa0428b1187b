// SPDX-License-Identifier: MIT
// An application file that includes Asio before the library's headers and
// uses Asio on an executor's loop (compiled by the AsioRelease cases only).
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "kq_osal/executor.h"

void PostOnLoop(kq::osal::kq_executor& executor) {
  asio::post(executor.GetIoContext(), [] {});
}
