// SPDX-License-Identifier: MIT
// kq_steady_timer and kq_signal_set: the Asio timer and signal set that the
// library's own objects use (executor timers, the signal hook, events, the
// watchdog's feeds).
//
// Asio's default I/O objects carry any_io_executor, a type-erased executor:
// every wait completion then goes through its generic work tracking and
// dispatch, and the library would hold that machinery although its objects
// only ever run on an io_context. Bound to io_context::executor_type, the
// completions take the io_context's direct path, and the library is smaller.
// Behaviour is the same: a handler runs on the thread that runs the
// io_context, exactly as with the default objects. Applications keep using
// Asio's own types on GetIoContext(); both kinds share the io_context's
// services.
#ifndef KQ_OSAL_SRC_FOUNDATION_ASIO_OBJECTS_H
#define KQ_OSAL_SRC_FOUNDATION_ASIO_OBJECTS_H

#include <asio/basic_signal_set.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>
#include <chrono>

namespace kq {
namespace osal {

class kq_steady_timer : public asio::basic_waitable_timer<
                            std::chrono::steady_clock,
                            asio::wait_traits<std::chrono::steady_clock>,
                            asio::io_context::executor_type> {
 public:
  using basic_waitable_timer::basic_waitable_timer;
  // Defined once, in asio_objects.cpp: destroying a timer (cancelling its
  // waits, handing its record back to the service) is a good deal of Asio
  // code, and the library destroys timers in several places.
  ~kq_steady_timer();
};

class kq_signal_set
    : public asio::basic_signal_set<asio::io_context::executor_type> {
 public:
  using basic_signal_set::basic_signal_set;
  // Defined once, in asio_objects.cpp, like the timer's.
  ~kq_signal_set();
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_FOUNDATION_ASIO_OBJECTS_H
