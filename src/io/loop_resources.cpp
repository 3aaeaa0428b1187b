// SPDX-License-Identifier: MIT
#include "io/loop_resources.h"

#include <algorithm>
#include <utility>

#include "kq_osal/base.h"

namespace kq {
namespace osal {

// Keeps two registries as services of an io_context, and carries steps of listed resources onto
// its loop. A wait or posted step travels in a kq_io_handler, whose shared reference keeps the
// resource alive until OnWait() gets the tag. The resource list has no lock and relies on the
// loop's thread, while the descriptor claims are guarded by a mutex.
asio::execution_context::id kq_loop_resources::id;

kq_loop_resources::kq_loop_resources(asio::execution_context& owner)
    : asio::execution_context::service(owner) {}

kq_loop_resources& kq_loop_resources::Of(asio::io_context& io) {
  return asio::use_service<kq_loop_resources>(io);
}

void kq_loop_resources::Add(std::shared_ptr<kq_loop_resource> resource) {
  resources_.push_back(std::move(resource));
}

void kq_loop_resources::Remove(const kq_loop_resource* resource) {
  auto found =
      std::find_if(resources_.begin(), resources_.end(),
                   [resource](const std::shared_ptr<kq_loop_resource>& listed) {
                     return listed.get() == resource;
                   });
  // A resource that is not listed, for instance because AbandonAll() emptied the list first, is no
  // error.
  if (found == resources_.end()) return;
  // Order does not matter, so the last entry fills the gap: removing A from A, B, C leaves C, B.
  std::swap(*found, resources_.back());
  resources_.pop_back();
}

void kq_loop_resources::AbandonAll() {
  // Abandon() may drop the last other reference: the list keeps each alive
  // until it is done.
  std::vector<std::shared_ptr<kq_loop_resource>> ending;
  // With the member list already empty, a Remove() made from within Abandon() cannot disturb the
  // iteration, and a later shutdown() abandons nothing twice.
  ending.swap(resources_);
  for (const auto& resource : ending) resource->Abandon();
}

void kq_loop_resources::shutdown() { AbandonAll(); }

asio::execution_context::id kq_watched_descriptors::id;

kq_watched_descriptors::kq_watched_descriptors(asio::execution_context& owner)
    : asio::execution_context::service(owner) {}

kq_watched_descriptors& kq_watched_descriptors::Of(asio::io_context& io) {
  return asio::use_service<kq_watched_descriptors>(io);
}

bool kq_watched_descriptors::Claim(int fd, const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  // emplace() never overwrites, so a second claim of a held fd fails, even by the same owner.
  return owners_.emplace(fd, owner).second;
}

void kq_watched_descriptors::Release(int fd, const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = owners_.find(fd);
  if (found != owners_.end() && found->second == owner) owners_.erase(found);
}

void kq_watched_descriptors::ReleaseAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  owners_.clear();
}

void kq_descriptor::Wait(wait_type what,
                         std::shared_ptr<kq_loop_resource> resource, int tag) {
  async_wait(what, kq_io_handler{std::move(resource), tag});
}

bool OnLoopThread(const kq_executor& executor) {
  // The thread id counts only while the loop runs. kq_file_watch::Stop() relies on a true result
  // inside its callback to skip call_mutex, which that thread already holds.
  return executor.GetState() == EXECUTOR_STATE_RUNNING &&
         executor.GetThreadId() == get_current_thread_id();
}

void RunOnLoop(kq_executor& executor,
               std::shared_ptr<kq_loop_resource> resource, int tag) {
  const ExecutorState state = executor.GetState();
  if (OnLoopThread(executor)) {
    resource->OnWait(tag, std::error_code());
    return;
  }
  if (state == EXECUTOR_STATE_STOPPED || state == EXECUTOR_STATE_ENDED ||
      state == EXECUTOR_STATE_INIT_REFUSED) {
    return;
  }
  PostStep(executor, std::move(resource), tag);
}

bool PostStep(kq_executor& executor, std::shared_ptr<kq_loop_resource> resource,
              int tag) {
  return executor.Post(kq_io_handler{std::move(resource), tag});
}

void EndLoopResources(asio::io_context& io) {
  // use_service() would create a missing service, so has_service() is asked first.
  if (asio::has_service<kq_loop_resources>(io)) {
    kq_loop_resources::Of(io).AbandonAll();
  }
  if (asio::has_service<kq_watched_descriptors>(io)) {
    kq_watched_descriptors::Of(io).ReleaseAll();
  }
}

}  // namespace osal
}  // namespace kq
