// SPDX-License-Identifier: MIT
// UvLoop: a libuv loop on a plain thread, fed by libuv's usual cross-thread
// pattern: producers push their jobs onto a vector under a mutex and call
// uv_async_send(), and the async callback takes the whole vector (swapped
// with a spare one, so a warm queue allocates nothing) and runs the jobs in
// order. uv_async_send() coalesces: one callback may run many jobs. For the
// record beside Post() and asio::post(); no goal holds it.
#ifndef KQ_OSAL_BENCH_SUPPORT_UV_LOOP_H
#define KQ_OSAL_BENCH_SUPPORT_UV_LOOP_H

#include <uv.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "support/bench_support.h"

namespace kq_bench {

class UvLoop {
 public:
  using Job = std::function<void()>;

  explicit UvLoop(int slot) {
    if (uv_loop_init(&loop_) != 0 ||
        uv_async_init(&loop_, &async_, &UvLoop::OnAsync) != 0) {
      throw std::runtime_error("libuv loop setup failed");
    }
    async_.data = this;
    thread_ = std::thread([this, slot] {
      PinCurrentThread(slot);
      NameCurrentThread("uv_loop");
      started_.store(true);
      uv_run(&loop_, UV_RUN_DEFAULT);
    });
    SpinUntil([this] { return started_.load(); }, "libuv loop start");
  }
  ~UvLoop() {
    // The last job closes the handle, so uv_run() returns once it has run.
    Post(
        [this] { uv_close(reinterpret_cast<uv_handle_t*>(&async_), nullptr); });
    thread_.join();
    uv_loop_close(&loop_);
  }
  UvLoop(const UvLoop&) = delete;
  UvLoop& operator=(const UvLoop&) = delete;

  // Any thread.
  void Post(Job job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queued_.push_back(std::move(job));
    }
    uv_async_send(&async_);
  }

 private:
  static void OnAsync(uv_async_t* async) {
    UvLoop* const self = static_cast<UvLoop*>(async->data);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->running_.swap(self->queued_);
    }
    for (Job& job : self->running_) job();
    self->running_.clear();  // keeps its capacity for the next swap
  }

  uv_loop_t loop_;
  uv_async_t async_;
  std::mutex mutex_;
  std::vector<Job> queued_;   // under mutex_
  std::vector<Job> running_;  // loop thread only
  std::atomic<bool> started_{false};
  std::thread thread_;
};

}  // namespace kq_bench

#endif  // KQ_OSAL_BENCH_SUPPORT_UV_LOOP_H
