// Counting semaphore: a lock-free count for the uncontended paths, and a
// mutex and condition variable only for threads that have to sleep.
#include "kq_osal/semaphore.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace kq {
namespace osal {

struct kq_semaphore::kq_semaphore_ctx {
  explicit kq_semaphore_ctx(int32_t initial)
      : count(static_cast<uint32_t>(initial)) {}

  // Takes a unit if one is there. Sequentially consistent, so that a
  // sleeper's re-test and a poster's look at `sleepers` cannot both miss
  // each other (see Post()).
  bool TryTake() {
    uint32_t units = count.load();
    while (units != 0) {
      if (count.compare_exchange_weak(units, units - 1)) return true;
    }
    return false;
  }

  // Units available: a unit is there whenever the count is not zero, so a
  // negative initial count lets takes pass until posts bring it to zero.
  // Held unsigned so that passing the 32-bit range wraps instead of being
  // undefined: the count is kept modulo 2^32. Any thread, atomically.
  std::atomic<uint32_t> count;
  // Threads inside Wait()'s sleeping path. Written under `mutex`, read by
  // posters without it to skip the wake-up when nobody sleeps.
  std::atomic<uint32_t> sleepers{0};
  // Held by a sleeper from its last test of `count` until `cond` releases
  // it, and by a poster around its wake-up, so no wake-up falls in between.
  std::mutex mutex;
  std::condition_variable cond;
};

kq_semaphore::kq_semaphore(int32_t initial)
    : state(new kq_semaphore_ctx(initial)) {}

kq_semaphore::~kq_semaphore() = default;

void kq_semaphore::Post() {
  kq_semaphore_ctx* const s = state.get();
  s->count.fetch_add(1);
  // Either this load sees the sleeper that registered itself before testing
  // the count, or that sleeper's test sees this unit (both sequentially
  // consistent). Taking the mutex then waits until it really sleeps.
  if (s->sleepers.load() != 0) {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->cond.notify_one();
  }
}

void kq_semaphore::PostAll() {
  kq_semaphore_ctx* const s = state.get();
  s->count.fetch_add(1);
  if (s->sleepers.load() != 0) {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->cond.notify_all();
  }
}

void kq_semaphore::Wait() {
  kq_semaphore_ctx* const s = state.get();
  if (s->TryTake()) return;
  std::unique_lock<std::mutex> lock(s->mutex);
  s->sleepers.fetch_add(1);
  // Wakings that find no unit (spurious, or the unit taken by another
  // thread first) sleep again.
  while (!s->TryTake()) s->cond.wait(lock);
  s->sleepers.fetch_sub(1);
}

int kq_semaphore::TryWait() { return state->TryTake() ? 1 : 0; }

}  // namespace osal
}  // namespace kq
