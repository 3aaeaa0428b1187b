// SPDX-License-Identifier: MIT
// Thread options: stack size, scheduling and CPU affinity of the executor's
// thread, stored by the owner before Run() and applied when Run() creates
// the thread. The setters check what can be judged without the system
// (foundation/thread.h, the checks the worker pool uses too); what only the
// system can judge (the right to a real-time priority, which CPUs are
// online) is reported by Run() raising std::system_error.
#include <system_error>

#include "executor/executor_context.h"
#include "foundation/log_macros.h"
#include "kq_osal/executor.h"

namespace kq {
namespace osal {
namespace {

// Refuses (with the level 300 line) once Run() has been called or in
// blocking mode, where the library makes no thread. A Run() that could not
// make its thread leaves the executor built, and the options open again.
bool OptionsRefused(bool blocking, ExecutorState phase, const std::string& name,
                    const char* option) {
  if (blocking) {
    KQ_LOG_ERROR_AS(option,
                    "%s refused: %s runs in blocking mode, on the caller's "
                    "thread",
                    option, name.c_str());
    return true;
  }
  if (phase != EXECUTOR_STATE_BUILT) {
    KQ_LOG_ERROR_AS(option, "%s refused: %s has already been run", option,
                    name.c_str());
    return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<kq_thread> kq_executor::kqexecutor_context::MakeThread(
    std::function<void()> body) {
  std::lock_guard<std::mutex> lock(options_mutex);
  try {
    return std::unique_ptr<kq_thread>(
        new kq_thread(thread_options, std::move(body)));
  } catch (const std::system_error& e) {
    if (ThreadOptionsSet(thread_options)) {
      KQ_LOG_ERROR_AS("Run", "Run: thread options refused: %s", e.what());
    }
    throw;
  }
}

int kq_executor::SetThreadStackSize(std::size_t bytes) {
  kqexecutor_context* const ctx = context_.get();
  std::lock_guard<std::mutex> lock(ctx->options_mutex);
  if (OptionsRefused(ctx->blocking, ctx->state.Phase(), ctx->name, __func__)) {
    return -1;
  }
  if (!StackSizeValid(bytes)) {
    KQ_LOG_ERROR("Invalid param");
    return -1;
  }
  ctx->thread_options.stack_size = bytes;
  return 0;
}

int kq_executor::SetThreadScheduling(int policy, int priority) {
  kqexecutor_context* const ctx = context_.get();
  std::lock_guard<std::mutex> lock(ctx->options_mutex);
  if (OptionsRefused(ctx->blocking, ctx->state.Phase(), ctx->name, __func__)) {
    return -1;
  }
  if (!SchedulingValid(policy, priority)) {
    KQ_LOG_ERROR("Invalid param");
    return -1;
  }
  ctx->thread_options.explicit_scheduling = true;
  ctx->thread_options.policy = policy;
  ctx->thread_options.priority = priority;
  return 0;
}

int kq_executor::SetThreadAffinity(const std::vector<int>& cpus) {
  kqexecutor_context* const ctx = context_.get();
  std::lock_guard<std::mutex> lock(ctx->options_mutex);
  if (OptionsRefused(ctx->blocking, ctx->state.Phase(), ctx->name, __func__)) {
    return -1;
  }
  if (!AffinityValid(cpus)) {
    KQ_LOG_ERROR("Invalid param");
    return -1;
  }
  ctx->thread_options.cpus = cpus;
  return 0;
}

}  // namespace osal
}  // namespace kq
