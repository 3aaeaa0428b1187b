// SPDX-License-Identifier: MIT
// What the io part (processes and watches) holds on an executor's loop, and
// how it lets go when the loop ends.
//
// Every descriptor, timer and child of the io part is made and touched only
// on the executor's thread, in jobs of its loop. kq_loop_resources, a
// service of the loop's io_context, lists them (on that thread, unlocked).
// When the loop has ended the executor calls EndLoopResources() on the same
// thread: each resource kills its child, releases or closes its
// descriptors and destroys its Asio objects while the io_context still
// lives. Jobs that were queued behind the quit job never run; they only
// hold shared references, so destroying them with the io_context touches
// nothing of Asio. The service's shutdown (the io_context's destruction)
// does the same for a loop that some other code ran.
#ifndef KQ_OSAL_SRC_IO_LOOP_RESOURCES_H
#define KQ_OSAL_SRC_IO_LOOP_RESOURCES_H

#include <asio/io_context.hpp>
#include <asio/posix/basic_stream_descriptor.hpp>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "io/loop_end.h"
#include "kq_osal/executor.h"

namespace kq {
namespace osal {

// Steps that a resource's handle or start queues as jobs: OnWait() with
// these tags (below 0) and no error. Wait tags are 0 and up.
enum : int {
  kStepBegin = -1,  // the start: make the Asio objects, list the resource
  kStepEnd = -2,    // the handle stopped it
  kStepExtra = -3,  // a step of the resource's own
};

// A process or watch with Asio objects on one loop.
class kq_loop_resource : public std::enable_shared_from_this<kq_loop_resource> {
 public:
  // Completion of a wait started with tag @p tag (0 and up), or a step
  // (below 0, see above) run as a job.
  virtual void OnWait(int tag, const std::error_code& error) = 0;
  // The loop has ended: let go of everything, on the loop's thread. Called
  // at most once, and only while the resource is listed.
  virtual void Abandon() = 0;

 protected:
  ~kq_loop_resource() = default;
};

// The one completion handler and job type of the io part (one
// instantiation of each Asio wait and of Post()), holding its resource
// while it is pending.
struct kq_io_handler {
  std::shared_ptr<kq_loop_resource> resource;
  int tag;
  void operator()(const std::error_code& error) const {
    resource->OnWait(tag, error);
  }
  void operator()() const { resource->OnWait(tag, std::error_code()); }
};

// True on the thread that runs @p executor's loop now. Unlike
// IsThisThread(), which is true on every thread in blocking mode.
bool OnLoopThread(const kq_executor& executor);

// Runs step @p tag of @p resource on @p executor's loop: inline when called
// there, queued otherwise. Once the loop has ended nothing is queued (and
// nothing logged): its end released what the step would have. The
// resource's handle calls it from any thread.
void RunOnLoop(kq_executor& executor,
               std::shared_ptr<kq_loop_resource> resource, int tag);
// Queues step @p tag as a job; false (with Post()'s line) when refused.
bool PostStep(kq_executor& executor, std::shared_ptr<kq_loop_resource> resource,
              int tag);

class kq_loop_resources final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit kq_loop_resources(asio::execution_context& owner);

  // On the loop's thread.
  static kq_loop_resources& Of(asio::io_context& io);
  void Add(std::shared_ptr<kq_loop_resource> resource);
  void Remove(const kq_loop_resource* resource);
  void AbandonAll();

 private:
  void shutdown() override;

  // Loop's thread only.
  std::vector<std::shared_ptr<kq_loop_resource>> resources_;
};

// The caller's descriptors that the fd watches of one loop hold. The
// loop's reactor takes a descriptor once, so a second watch of one is
// refused in Start(), on the caller's thread, before anything is queued.
// Any thread (its own lock): watches claim on their Start() caller's
// thread and release on the loop's thread; a release by any but the
// claim's owner does nothing, so a late release never frees the claim of
// a newer watch.
class kq_watched_descriptors final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit kq_watched_descriptors(asio::execution_context& owner);

  static kq_watched_descriptors& Of(asio::io_context& io);
  // False when another owner holds @p fd.
  bool Claim(int fd, const void* owner);
  void Release(int fd, const void* owner);
  // The loop has ended: its watches hold nothing any more.
  void ReleaseAll();

 private:
  void shutdown() override {}

  std::mutex mutex_;
  std::unordered_map<int, const void*> owners_;
};

// The Asio descriptor of the io part, on the io_context's own executor type
// (as the library's timers are). Its destructor closes what it still holds:
// a caller's descriptor is always released first.
class kq_descriptor : public asio::posix::basic_stream_descriptor<
                          asio::io_context::executor_type> {
 public:
  using basic_stream_descriptor::basic_stream_descriptor;
  __attribute__((noinline)) ~kq_descriptor() {}

  void Wait(wait_type what, std::shared_ptr<kq_loop_resource> resource,
            int tag);
};

}  // namespace osal
}  // namespace kq

#endif  // KQ_OSAL_SRC_IO_LOOP_RESOURCES_H
