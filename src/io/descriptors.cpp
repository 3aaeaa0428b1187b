// SPDX-License-Identifier: MIT
// kq_watched_descriptors (see descriptors.h).
#include "io/descriptors.h"

namespace kq {
namespace osal {

// Keeps one locked table per io_context of which owner holds which descriptor number, so that
// claims and releases from different threads agree.
asio::execution_context::id kq_watched_descriptors::id;

kq_watched_descriptors::kq_watched_descriptors(asio::execution_context& owner)
    : asio::execution_context::service(owner) {}

kq_watched_descriptors& kq_watched_descriptors::Of(asio::io_context& io) {
  // Asio creates the service on the first call for this io_context and returns the same instance
  // afterwards.
  return asio::use_service<kq_watched_descriptors>(io);
}

bool kq_watched_descriptors::Claim(int fd, const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  // emplace() leaves an existing entry as it is, so a second claim of descriptor 5 returns false,
  // even from the same owner.
  return owners_.emplace(fd, owner).second;
}

void kq_watched_descriptors::Release(int fd, const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = owners_.find(fd);
  // A descriptor with no entry is ignored, so releasing twice changes nothing.
  if (found != owners_.end() && found->second == owner) owners_.erase(found);
}

}  // namespace osal
}  // namespace kq
