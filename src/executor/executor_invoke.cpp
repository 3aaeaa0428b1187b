// SPDX-License-Identifier: MIT
// Cross-thread invocation: Invoke() posts the function and a copy of the
// message as one job; the caller never waits and never runs it inline.

#include "executor/executor_context.h"
#include "foundation/log_macros.h"
#include "foundation/loop_post.h"
#include "kq_osal/executor.h"

namespace kq {
namespace osal {
namespace {

// One allocation per call: the job (function wrapper moved in, message
// copied by value) is built inside the queued operation's own block and
// runs there, so the wrapper is moved once, on the caller's thread.
template <typename Message>
struct invoke_job {
  void operator()() { fn(msg); }

  std::function<int(const Message&)> fn;
  Message msg;
};

template <typename Message>
int PostInvoke(asio::io_context& io_ctx,
               std::function<int(const Message&)>&& fn, const Message& msg) {
  EmplaceOnLoop<invoke_job<Message>>(io_ctx, std::move(fn), msg);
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
