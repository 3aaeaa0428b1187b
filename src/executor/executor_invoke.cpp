// SPDX-License-Identifier: MIT
// Cross-thread invocation: Invoke() posts the function and a copy of the
// message as one job; the caller never waits and never runs it inline.

#include "executor/executor_context.h"
#include "foundation/job_queue.h"
#include "foundation/log_macros.h"
#include "kq_osal/executor.h"

namespace kq {
namespace osal {
namespace {

// One allocation per call: the job (function wrapper moved in, message
// copied by value) is built inside its block and runs there, so the wrapper
// is moved once, on the caller's thread.
template <typename Message>
struct invoke_job {
  void operator()() { fn(msg); }

  std::function<int(const Message&)> fn;
  Message msg;
};

template <typename Message>
int PostInvoke(kq_job_queue& jobs, std::function<int(const Message&)>&& fn,
               const Message& msg) {
  const detail::kq_origin origin = OriginOfFunction(fn);
  detail::kq_job* const job = jobs.Make<invoke_job<Message>>(
      detail::kq_emplace_tag(), std::move(fn), msg);
  job->origin = origin;
  jobs.QueueApplication(job);
  return 0;
}

}  // namespace

int kq_executor::Invoke(std::function<int(const kq_mq_msg&)> fn,
                        const kq_mq_msg& msg) {
  if (!fn) {
    KQ_LOG_ERROR("Invalid param");
    return -1;
  }
  return PostInvoke(context_->jobs, std::move(fn), msg);
}

int kq_executor::Invoke(std::function<int(const kq_mq_msg_ex&)> fn,
                        const kq_mq_msg_ex& msg) {
  if (!fn) {
    KQ_LOG_ERROR("Invalid param");
    return -1;
  }
  return PostInvoke(context_->jobs, std::move(fn), msg);
}

}  // namespace osal
}  // namespace kq
