// SPDX-License-Identifier: MIT
/// @file
/// kq_thread_options: how a thread that the library starts is made (stack
/// size, scheduling, CPU affinity). The executor's thread takes them through
/// kq_executor::SetThreadStackSize() and the other setters; a worker pool's
/// threads take them as part of kq_worker_pool_options.
#ifndef KQ_OSAL_THREAD_OPTIONS_H
#define KQ_OSAL_THREAD_OPTIONS_H

#include <cstddef>
#include <vector>

namespace kq {
namespace osal {

/// Attributes of a thread that the library creates. The defaults inherit
/// everything from the thread that starts it, as std::thread does. A plain
/// value; the library checks it where it is handed over (a setter or
/// kq_worker_pool::Create()), and the system judges what only it can (a
/// real-time priority without the right, a CPU that is not online) when the
/// thread is created.
struct kq_thread_options {
  /// Stack size in bytes: 0 for the system's default, else at least the
  /// system's minimum (PTHREAD_STACK_MIN), rounded up to whole pages by the
  /// system.
  std::size_t stack_size = 0;
  /// True: the thread gets @p policy and @p priority instead of inheriting
  /// its creator's scheduling.
  bool explicit_scheduling = false;
  /// SCHED_OTHER (0), SCHED_FIFO or SCHED_RR, when explicit_scheduling.
  int policy = 0;
  /// Priority within the policy's range (sched_get_priority_min() to max();
  /// 0 for SCHED_OTHER), when explicit_scheduling.
  int priority = 0;
  /// CPUs the thread may run on (indices below CPU_SETSIZE); empty: the
  /// creator's affinity.
  std::vector<int> cpus;
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_THREAD_OPTIONS_H
