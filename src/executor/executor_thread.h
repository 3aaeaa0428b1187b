// SPDX-License-Identifier: MIT
// kq_thread: the executor's thread, made with pthread_create so that it can
// carry a stack size, a scheduling policy and priority and a CPU affinity
// (std::thread takes no attributes). Its members mirror what the executor
// used of std::thread: joinable(), join(), detach(), and IsCurrent() in
// place of comparing get_id() with std::this_thread::get_id().
//
// Like std::thread: join() of a thread that is not joinable raises
// std::system_error (invalid argument), and destroying a joinable thread
// calls std::terminate(). Run() stores the handle before the new thread
// reads it (the start handshake), other threads read it only after Run()
// has returned.
#ifndef KQ_OSAL_SRC_EXECUTOR_EXECUTOR_THREAD_H
#define KQ_OSAL_SRC_EXECUTOR_EXECUTOR_THREAD_H

#include <pthread.h>
#include <sched.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

namespace kq {
namespace osal {

// What the owner asked for before Run(). Defaults: inherit everything from
// the thread that calls Run(), as std::thread does.
struct kq_thread_options {
  std::size_t stack_size = 0;  // 0: the system's default
  bool explicit_scheduling = false;
  int policy = SCHED_OTHER;
  int priority = 0;
  std::vector<int> cpus;  // empty: inherit the caller's affinity
};

// Inside a catch (...) block: true when the stack is being unwound by
// pthread_exit() or a cancellation, which must go on (rethrown) to end the
// thread. glibc unwinds with an exception that is no C++ object, so it has
// no exception_ptr; asking that, rather than catching abi::__forced_unwind
// by reference, binds no reference to an object that does not exist.
inline bool IsThreadExitUnwind() noexcept { return !std::current_exception(); }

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

#endif  // KQ_OSAL_SRC_EXECUTOR_EXECUTOR_THREAD_H
