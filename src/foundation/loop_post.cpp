// SPDX-License-Identifier: MIT
#include "foundation/loop_post.h"

#include <asio/detail/scheduler.hpp>

namespace kq {
namespace osal {

void QueueOnLoop(asio::io_context& loop,
                 asio::detail::scheduler_operation* record) {
  try {
    // Not a continuation, as asio::post(): the shared queue.
    asio::use_service<asio::detail::io_context_impl>(loop)
        .post_immediate_completion(record, false);
  } catch (...) {
    record->destroy();
    throw;
  }
}

}  // namespace osal
}  // namespace kq
