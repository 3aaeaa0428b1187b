// SPDX-License-Identifier: MIT
// kq_thread: pthread_create with thread options, and their checks.
#include "foundation/thread.h"

#include <cxxabi.h>  // _LIBCPPABI_VERSION, abi::
#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <system_error>

#if defined(_LIBCPPABI_VERSION)
// The C++ ABI's per-thread exception state, declared as the ABI and its
// runtimes declare it; its first member is the stack of exceptions being
// handled (Itanium C++ ABI, 2.2.2).
namespace __cxxabiv1 {
struct __cxa_eh_globals;
extern "C" __cxa_eh_globals* __cxa_get_globals() noexcept;
}  // namespace __cxxabiv1
#endif

namespace kq {
namespace osal {
namespace {

void* ThreadEntry(void* arg) {
  std::unique_ptr<std::function<void()>> body(
      static_cast<std::function<void()>*>(arg));
  // As with std::thread: an exception leaving the body ends the process,
  // but pthread_exit() and cancellation unwind through here and end only
  // this thread.
  try {
    (*body)();
  } catch (...) {
    if (!IsThreadExitUnwind()) std::terminate();
#if defined(_LIBCPPABI_VERSION)
    // libc++abi cannot resume this unwind: its rethrow (the thread body's
    // "throw;") goes on as an ordinary exception, which must end in a
    // handler, and this is the last one. Ending the handler would give the
    // unwind back to glibc, which aborts ("exception not rethrown"); taking
    // it off the stack of handled exceptions first, as libc++abi's own
    // rethrow does, lets the thread end by returning. The frames below have
    // been unwound by then; the value given to pthread_exit() is lost,
    // and the library joins its threads without it.
    *static_cast<void**>(static_cast<void*>(abi::__cxa_get_globals())) =
        nullptr;
    return nullptr;
#else
    // libstdc++ resumes the unwind, which ends the thread in glibc.
    throw;
#endif
  }
  return nullptr;
}

// Written with one formatting call per number rather than std::to_string and
// temporaries: this runs only when a creation fails, and stays small.
void AppendNumber(std::string& text, long long value) {
  char number[24];
  std::snprintf(number, sizeof number, "%lld", value);
  text += number;
}

// "<what> with stack <n|default>, policy <p> priority <q>|inherited, cpus
// <a,b|inherited>"
std::string Describe(const char* what, const kq_thread_options& options) {
  std::string text = what;
  text += " with stack ";
  if (options.stack_size == 0) {
    text += "default";
  } else {
    char number[24];
    std::snprintf(number, sizeof number, "%zu", options.stack_size);
    text += number;
  }
  text += ", policy ";
  if (options.explicit_scheduling) {
    AppendNumber(text, options.policy);
    text += " priority ";
    AppendNumber(text, options.priority);
  } else {
    text += "inherited";
  }
  text += ", cpus ";
  if (options.cpus.empty()) {
    text += "inherited";
  } else {
    for (std::size_t i = 0; i < options.cpus.size(); ++i) {
      if (i > 0) text += ',';
      AppendNumber(text, options.cpus[i]);
    }
  }
  return text;
}

// Owns a pthread_attr_t for one creation.
class thread_attributes {
 public:
  thread_attributes() {
    const int rc = pthread_attr_init(&attr_);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "attr");
  }
  ~thread_attributes() { pthread_attr_destroy(&attr_); }
  thread_attributes(const thread_attributes&) = delete;
  thread_attributes& operator=(const thread_attributes&) = delete;

  // 0, or the first error of the system, with @p what naming the option.
  int Apply(const kq_thread_options& options, const char** what) {
    int rc = 0;
    if (options.stack_size != 0) {
      *what = "stack size";
      rc = pthread_attr_setstacksize(&attr_, options.stack_size);
      if (rc != 0) return rc;
    }
    if (options.explicit_scheduling) {
      *what = "scheduling";
      sched_param param{};
      param.sched_priority = options.priority;
      rc = pthread_attr_setinheritsched(&attr_, PTHREAD_EXPLICIT_SCHED);
      if (rc == 0) rc = pthread_attr_setschedpolicy(&attr_, options.policy);
      if (rc == 0) rc = pthread_attr_setschedparam(&attr_, &param);
      if (rc != 0) return rc;
    }
    if (!options.cpus.empty()) {
      *what = "affinity";
      cpu_set_t set;
      CPU_ZERO(&set);
      // The options were checked (AffinityValid()): 0 <= cpu < CPU_SETSIZE;
      // CPU_SET takes the number as a size_t.
      for (int cpu : options.cpus) CPU_SET(static_cast<size_t>(cpu), &set);
      rc = pthread_attr_setaffinity_np(&attr_, sizeof(set), &set);
      if (rc != 0) return rc;
    }
    *what = "pthread_create";
    return 0;
  }

  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_;
};

}  // namespace

bool StackSizeValid(std::size_t bytes) {
  return bytes == 0 || bytes >= static_cast<std::size_t>(PTHREAD_STACK_MIN);
}

bool SchedulingValid(int policy, int priority) {
  const bool known =
      policy == SCHED_OTHER || policy == SCHED_FIFO || policy == SCHED_RR;
  return known && priority >= sched_get_priority_min(policy) &&
         priority <= sched_get_priority_max(policy);
}

bool AffinityValid(const std::vector<int>& cpus) {
  return std::all_of(cpus.begin(), cpus.end(),
                     [](int cpu) { return cpu >= 0 && cpu < CPU_SETSIZE; });
}

bool ThreadOptionsValid(const kq_thread_options& options) {
  return StackSizeValid(options.stack_size) &&
         (!options.explicit_scheduling ||
          SchedulingValid(options.policy, options.priority)) &&
         AffinityValid(options.cpus);
}

bool ThreadOptionsSet(const kq_thread_options& options) {
  return options.stack_size != 0 || options.explicit_scheduling ||
         !options.cpus.empty();
}

kq_thread::kq_thread(const kq_thread_options& options,
                     std::function<void()> body) {
  std::unique_ptr<std::function<void()>> start(
      new std::function<void()>(std::move(body)));
  thread_attributes attributes;
  const char* what = "pthread_create";
  int rc = attributes.Apply(options, &what);
  if (rc == 0) {
    rc = pthread_create(&handle_, attributes.get(), &ThreadEntry, start.get());
  }
  if (rc != 0) {
    throw std::system_error(rc, std::generic_category(),
                            Describe(what, options));
  }
  start.release();  // the thread owns it now
  joinable_ = true;
}

kq_thread::~kq_thread() {
  if (joinable_) std::terminate();
}

void kq_thread::join() {
  if (!joinable_) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "join");
  }
  if (IsCurrent()) {
    throw std::system_error(
        std::make_error_code(std::errc::resource_deadlock_would_occur), "join");
  }
  const int rc = pthread_join(handle_, nullptr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "join");
  joinable_ = false;
}

void kq_thread::detach() {
  if (!joinable_) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "detach");
  }
  const int rc = pthread_detach(handle_);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "detach");
  joinable_ = false;
}

bool kq_thread::IsCurrent() const {
  // Once joined or detached the handle may already name another thread (the
  // system reuses them), so it names none here, as std::thread's id does.
  return joinable_ && pthread_equal(handle_, pthread_self()) != 0;
}

}  // namespace osal
}  // namespace kq
