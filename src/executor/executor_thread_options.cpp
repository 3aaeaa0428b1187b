// SPDX-License-Identifier: MIT
// Thread options: stack size, scheduling and CPU affinity of the executor's
// thread, stored by the owner before Run() and applied when Run() creates
// the thread. The setters check what can be judged without the system;
// what only the system can judge (the right to a real-time priority, which
// CPUs are online) is reported by Run() raising std::system_error.
#include <limits.h>
#include <pthread.h>
#include <sched.h>

#include <string>
#include <system_error>

#include "executor/executor_context.h"
#include "foundation/log_macros.h"
#include "kq_osal/executor.h"

namespace kq {
namespace osal {
namespace {

// Refuses (with the level 300 line) once Run() has made a thread or in
// blocking mode, where the library makes no thread. Called under the lock.
bool OptionsRefused(bool blocking, bool thread_made, const std::string& name,
                    const char* option) {
  if (blocking) {
    KQ_LOG_ERROR("%s refused: %s runs in blocking mode, on the caller's thread",
                 option, name.c_str());
    return true;
  }
  if (thread_made) {
    KQ_LOG_ERROR("%s refused: %s has already been run", option, name.c_str());
    return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<kq_thread> kq_executor::kqexecutor_context::MakeThread(
    std::function<void()> body) {
  std::lock_guard<std::mutex> lock(options_mutex);
  std::unique_ptr<kq_thread> made;
  try {
    made.reset(new kq_thread(thread_options, std::move(body)));
  } catch (const std::system_error& e) {
    const kq_thread_options defaults;
    if (thread_options.stack_size != defaults.stack_size ||
        thread_options.explicit_scheduling || !thread_options.cpus.empty()) {
      KQ_LOG_ERROR("Run: thread options refused: %s", e.what());
    }
    throw;
  }
  thread_made = true;
  return made;
}

int kq_executor::SetThreadStackSize(std::size_t bytes) {
  kqexecutor_context* const ctx = context_.get();
  std::lock_guard<std::mutex> lock(ctx->options_mutex);
  if (OptionsRefused(ctx->blocking.load(), ctx->thread_made, ctx->name,
                     "SetThreadStackSize"))
    return -1;
  if (bytes != 0 && bytes < static_cast<std::size_t>(PTHREAD_STACK_MIN)) {
    KQ_LOG_ERROR("Invalid param");
    return -1;
  }
  ctx->thread_options.stack_size = bytes;
  return 0;
}

int kq_executor::SetThreadScheduling(int policy, int priority) {
  kqexecutor_context* const ctx = context_.get();
  std::lock_guard<std::mutex> lock(ctx->options_mutex);
  if (OptionsRefused(ctx->blocking.load(), ctx->thread_made, ctx->name,
                     "SetThreadScheduling"))
    return -1;
  const bool known =
      policy == SCHED_OTHER || policy == SCHED_FIFO || policy == SCHED_RR;
  if (!known || priority < sched_get_priority_min(policy) ||
      priority > sched_get_priority_max(policy)) {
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
  if (OptionsRefused(ctx->blocking.load(), ctx->thread_made, ctx->name,
                     "SetThreadAffinity"))
    return -1;
  for (int cpu : cpus) {
    if (cpu < 0 || cpu >= CPU_SETSIZE) {
      KQ_LOG_ERROR("Invalid param");
      return -1;
    }
  }
  ctx->thread_options.cpus = cpus;
  return 0;
}

}  // namespace osal
}  // namespace kq
