// SPDX-License-Identifier: MIT
// kq_thread: a thread that the library starts (an executor's, a worker
// pool's), made with pthread_create so that it can carry the stack size,
// scheduling and CPU affinity of kq_thread_options (std::thread takes no
// attributes); and the one check of those options. Its members mirror
// std::thread: joinable(), join(), detach(), and IsCurrent() in place of
// comparing get_id() with std::this_thread::get_id().
//
// Like std::thread: join() of a thread that is not joinable raises
// std::system_error (invalid argument), and destroying a joinable thread
// calls std::terminate(). The creator stores the handle before the new
// thread reads it (a start handshake); other threads read it only after the
// creator has let them know.
#ifndef KQ_OSAL_SRC_FOUNDATION_THREAD_H
#define KQ_OSAL_SRC_FOUNDATION_THREAD_H

#include <pthread.h>
#include <sched.h>

#include <cstddef>
#include <functional>
#include <vector>

#include "kq_osal/detail/job.h"
#include "kq_osal/thread_options.h"

namespace kq {
namespace osal {

using detail::IsThreadExitUnwind;

// What can be judged of thread options without the system: each check is
// true when its value may be valid (see kq_osal/thread_options.h).
bool StackSizeValid(std::size_t bytes);
bool SchedulingValid(int policy, int priority);
bool AffinityValid(const std::vector<int>& cpus);
// All three of @p options (the scheduling only when explicit_scheduling).
bool ThreadOptionsValid(const kq_thread_options& options);
// True when @p options ask for anything but the defaults.
bool ThreadOptionsSet(const kq_thread_options& options);

class kq_thread {
 public:
  // Starts @p body on a new thread. A refused attribute or a failed
  // creation raises std::system_error with the system's error code; the
  // what() text names the options.
  kq_thread(const kq_thread_options& options, std::function<void()> body);
  ~kq_thread();

  kq_thread(const kq_thread&) = delete;
  kq_thread& operator=(const kq_thread&) = delete;

  bool joinable() const { return joinable_; }
  void join();
  void detach();
  // True when called on this thread while it is joinable; false after
  // join() or detach(), like comparing std::thread::get_id().
  bool IsCurrent() const;

 private:
  pthread_t handle_;
  bool joinable_ = false;
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_FOUNDATION_THREAD_H
