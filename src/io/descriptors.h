// SPDX-License-Identifier: MIT
// The io part's descriptors on a loop: kq_descriptor, the Asio descriptor of
// processes and watches, and kq_watched_descriptors, the caller's
// descriptors that the fd watches of one loop hold.
#ifndef KQ_OSAL_SRC_IO_DESCRIPTORS_H
#define KQ_OSAL_SRC_IO_DESCRIPTORS_H

#include <asio/io_context.hpp>
#include <asio/posix/basic_stream_descriptor.hpp>
#include <mutex>
#include <unordered_map>

namespace kq {
namespace osal {

// On the io_context's own executor type (as the library's timers are). Its
// destructor closes what it still holds: a caller's descriptor is always
// released first. Its waits complete through the one wait handler type
// (foundation/wait_handler.h). The loop's thread only.
class kq_descriptor : public asio::posix::basic_stream_descriptor<
                          asio::io_context::executor_type> {
 public:
  using basic_stream_descriptor::basic_stream_descriptor;
  __attribute__((noinline)) ~kq_descriptor() {}
};

// The loop's reactor takes a descriptor once, so a second watch of one is
// refused in Start(), on the caller's thread, before anything is queued.
// Any thread (its own lock): watches claim on their Start() caller's
// thread and release on the loop's thread (or when they are destroyed); a
// release by any but the claim's owner does nothing, so a late release
// never frees the claim of a newer watch. A service of the loop's
// io_context.
class kq_watched_descriptors final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit kq_watched_descriptors(asio::execution_context& owner);

  static kq_watched_descriptors& Of(asio::io_context& io);
  // False when another owner holds @p fd.
  bool Claim(int fd, const void* owner);
  void Release(int fd, const void* owner);

 private:
  void shutdown() override {}

  std::mutex mutex_;
  std::unordered_map<int, const void*> owners_;
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_IO_DESCRIPTORS_H
