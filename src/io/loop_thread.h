// SPDX-License-Identifier: MIT
// Where the io part's handles (Stop(), Terminate()) run their step: on the
// loop's thread at once, from elsewhere as a job.
#ifndef KQ_OSAL_SRC_IO_LOOP_THREAD_H
#define KQ_OSAL_SRC_IO_LOOP_THREAD_H

#include <utility>

#include "kq_osal/base.h"
#include "kq_osal/executor.h"

namespace kq {
namespace osal {

// True on the thread that runs @p executor's loop now. Unlike
// IsThisThread(), also exact in blocking mode.
inline bool OnLoopThread(const kq_executor& executor) {
  return executor.GetState() == EXECUTOR_STATE_RUNNING &&
         executor.GetThreadId() == get_current_thread_id();
}

// Runs @p step on the loop's thread: inline when called there, queued
// otherwise. Once the loop has ended nothing is queued (and nothing
// logged): its end released what the step would have.
template <class F>
void RunOnLoop(kq_executor& executor, F&& step) {
  if (OnLoopThread(executor)) {
    step();
    return;
  }
  const ExecutorState state = executor.GetState();
  if (state == EXECUTOR_STATE_STOPPED || state == EXECUTOR_STATE_ENDED ||
      state == EXECUTOR_STATE_INIT_REFUSED) {
    return;
  }
  executor.Post(std::forward<F>(step));
}

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_IO_LOOP_THREAD_H
