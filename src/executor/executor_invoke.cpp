// SPDX-License-Identifier: MIT
// Cross-thread invocation: Invoke() posts the function and a copy of the
// message as one job; the caller never waits and never runs it inline.

#include <asio/execution/blocking.hpp>
#include <asio/execution/execute.hpp>
#include <asio/io_context.hpp>
#include <asio/require.hpp>

#include "executor/executor_context.h"
#include "foundation/log_macros.h"
#include "kq_osal/executor.h"

namespace kq {
namespace osal {
namespace {

// One allocation per call: the job (function wrapper moved in, message
// copied by value) is the queued operation itself.
//
// The job goes straight to the io_context's executor with blocking.never,
// which is what asio::post does underneath (never inline, not a
// continuation, the default allocator), minus post's extra handler object:
// post wraps the job in a binder first, so the function wrapper would be
// moved once more per call, and its moved-from shells destroyed, on the
// caller's thread.
template <typename Message>
int PostInvoke(asio::io_context& io_ctx,
               std::function<int(const Message&)>&& fn, const Message& msg) {
  asio::execution::execute(
      asio::require(io_ctx.get_executor(), asio::execution::blocking.never),
      [fn = std::move(fn), msg]() { fn(msg); });
  return 0;
}

}  // namespace

int kq_executor::Invoke(std::function<int(const kq_mq_msg&)> fn,
                        const kq_mq_msg& msg) {
  if (!fn) {
    KQ_LOG_ERROR("Invalid param");
    return -1;
  }
  return PostInvoke(context_->io_ctx, std::move(fn), msg);
}

int kq_executor::Invoke(std::function<int(const kq_mq_msg_ex&)> fn,
                        const kq_mq_msg_ex& msg) {
  if (!fn) {
    KQ_LOG_ERROR("Invalid param");
    return -1;
  }
  return PostInvoke(context_->io_ctx, std::move(fn), msg);
}

}  // namespace osal
}  // namespace kq
