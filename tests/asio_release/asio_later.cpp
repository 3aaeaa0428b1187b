// SPDX-License-Identifier: MIT
// An application file that includes Asio after the library's headers and
// uses Asio on an executor's loop (compiled by the AsioRelease cases only).
// The order of the includes is the point of this file.
// clang-format off
#include "kq_osal/executor.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
// clang-format on

void PostOnLoop(kq::osal::kq_executor& executor) {
  asio::io_context& loop = executor.GetIoContext();
  asio::post(loop, [] {});
}
