// SPDX-License-Identifier: MIT
// The two event loops every pair runs on: a plain io_context on a plain
// thread (the raw side) and a kq_executor (the library side). Both pin their
// thread to the same slot and start the same way, so the figures differ
// only by what the library adds on its paths.
#ifndef KQ_OSAL_BENCH_SUPPORT_LOOPS_H
#define KQ_OSAL_BENCH_SUPPORT_LOOPS_H

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "kq_osal/executor.h"
#include "support/bench_support.h"

namespace kq_bench {

// Executor for benchmarks: pins its thread, reports timer expiries to a
// callback that the benchmark sets, and tells when its loop is up.
class BenchExecutor : public kq::osal::kq_executor {
 public:
  BenchExecutor(const char* name, int slot)
      : kq_executor(name, false), slot_(slot) {}

  std::function<void(const void*, void*)> on_timer;  // loop thread only
  std::atomic<bool> started{false};

 protected:
  bool OnThreadInit() override {
    PinCurrentThread(slot_);
    started.store(true);
    return true;
  }
  void OnTimer(const void* id, void* param) override {
    if (on_timer) on_timer(id, param);
  }

 private:
  const int slot_;
};

// Configures an executor before its Run() (a job lane, thread options);
// a row registered with one measures the library so configured.
using ExecutorSetup = std::function<void(BenchExecutor&)>;

class LibLoop {
 public:
  explicit LibLoop(int slot, const ExecutorSetup& setup = nullptr)
      : executor_(std::make_shared<BenchExecutor>("bench_loop", slot)) {
    if (setup) setup(*executor_);
    executor_->Run();
    SpinUntil([this] { return executor_->started.load(); }, "executor start");
  }
  ~LibLoop() { Stop(); }
  LibLoop(const LibLoop&) = delete;
  LibLoop& operator=(const LibLoop&) = delete;

  // Quits and joins; objects bound to the loop (events, timers) may then be
  // destroyed while the io_context still exists.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    executor_->Quit();
    executor_->Join();
  }

  BenchExecutor& executor() { return *executor_; }
  std::shared_ptr<BenchExecutor> shared() { return executor_; }
  asio::io_context& io() { return executor_->GetIoContext(); }

 private:
  std::shared_ptr<BenchExecutor> executor_;
  bool stopped_ = false;
};

class RawLoop {
 public:
  explicit RawLoop(int slot) : guard_(asio::make_work_guard(io_)) {
    thread_ = std::thread([this, slot] {
      PinCurrentThread(slot);
      NameCurrentThread("raw_loop");
      started_.store(true);
      io_.run();
    });
    SpinUntil([this] { return started_.load(); }, "raw loop start");
  }
  ~RawLoop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  RawLoop(const RawLoop&) = delete;
  RawLoop& operator=(const RawLoop&) = delete;

  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::atomic<bool> started_{false};
  std::thread thread_;
};

// Keeps a loop busy inside one job until Release(), so that posts made
// meanwhile find it running and need no wake-up.
class LoopBlocker {
 public:
  void Block(asio::io_context& io) {
    Block([&io](std::function<void()> job) { asio::post(io, std::move(job)); });
  }
  // The same on any loop: @p post queues the blocking job on it.
  template <class PostFn>
  void Block(const PostFn& post) {
    release_.store(false);
    blocked_.store(false);
    post(std::function<void()>([this] {
      blocked_.store(true);
      SpinUntil([this] { return release_.load(std::memory_order_acquire); },
                "blocked loop release");
    }));
    SpinUntil([this] { return blocked_.load(); }, "loop blocker start");
  }
  void Release() { release_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> blocked_{false};
  std::atomic<bool> release_{false};
};

}  // namespace kq_bench

#endif  // KQ_OSAL_BENCH_SUPPORT_LOOPS_H
