// SPDX-License-Identifier: MIT
// FloorLoop: about the least that a job queue between threads can cost, for
// the record beside the library, Asio and libuv; no goal holds it. A loop
// thread sleeps in read() on an eventfd; producers push nodes onto one
// lock-free intrusive stack with one atomic exchange each, and the push
// that finds the stack empty writes the eventfd once for the whole batch
// that follows it. The loop takes the stack whole with one exchange,
// reverses it into posting order and runs the batch, until a take finds it
// empty; then it sleeps again. A push links its node below the exchange, so
// a loop that took the stack in between waits for that one store (a
// producer preempted there holds the loop up, as in any such queue).
//
// Nothing is allocated once built: every producer owns a pool of nodes, one
// per job it may have queued at once (the caller's bound), takes them from
// its own free list without an atomic, and gets them back from the loop a
// batch at a time (one compare-and-swap per producer and batch) onto a
// return stack that it takes whole when its list runs dry. The jobs are of
// one type, stored in the node, and run through a function pointer, as a
// loop that cannot know its jobs' types must run them.
//
// Producer i calls Post(i, ...) from one thread at a time; the loop's
// thread is the class's own.
#ifndef KQ_OSAL_BENCH_SUPPORT_FLOOR_LOOP_H
#define KQ_OSAL_BENCH_SUPPORT_FLOOR_LOOP_H

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/bench_support.h"

namespace kq_bench {

template <class Job>
class FloorLoop {
  static_assert(std::is_trivially_copyable<Job>::value &&
                    std::is_default_constructible<Job>::value,
                "jobs are copied into the nodes by assignment");

 public:
  FloorLoop(int slot, int producers, int nodes_per_producer)
      : homes_(static_cast<size_t>(producers)),
        returns_(static_cast<size_t>(producers)) {
    event_fd_ = eventfd(0, EFD_CLOEXEC);
    if (event_fd_ < 0) throw std::runtime_error("eventfd failed");
    for (size_t i = 0; i < homes_.size(); ++i) {
      Home& home = homes_[i];
      home.nodes.reset(new Node[static_cast<size_t>(nodes_per_producer)]);
      for (int n = 0; n < nodes_per_producer; ++n) {
        Node* const node = &home.nodes[static_cast<size_t>(n)];
        node->home = static_cast<uint32_t>(i);
        node->run = &RunJob;
        node->next.store(home.free, std::memory_order_relaxed);
        home.free = node;
      }
    }
    thread_ = std::thread([this, slot] {
      PinCurrentThread(slot);
      NameCurrentThread("floor_loop");
      started_.store(true);
      Run();
    });
    SpinUntil([this] { return started_.load(); }, "floor loop start");
  }
  ~FloorLoop() {
    stopping_.store(true);
    Wake();
    thread_.join();
    close(event_fd_);
  }
  FloorLoop(const FloorLoop&) = delete;
  FloorLoop& operator=(const FloorLoop&) = delete;

  void Post(int producer, const Job& job) {
    Home& home = homes_[static_cast<size_t>(producer)];
    Node* node = home.free;
    if (node == nullptr) node = TakeReturned(home);
    home.free = node->next.load(std::memory_order_relaxed);
    node->job = job;
    // The link is written after the exchange: until then the loop, which
    // may have taken the node already, sees kLinking and waits for it.
    node->next.store(Linking(), std::memory_order_relaxed);
    Node* const below = head_.exchange(node, std::memory_order_acq_rel);
    node->next.store(below, std::memory_order_release);
    if (below == nullptr) Wake();
  }

 private:
  struct Node {
    std::atomic<Node*> next{nullptr};
    void (*run)(Node*) = nullptr;
    uint32_t home = 0;
    Job job;
  };
  struct alignas(64) Home {
    Node* free = nullptr;  // the producer's own
    // Chains the loop gives back; the producer takes them whole.
    alignas(64) std::atomic<Node*> returned{nullptr};
    std::unique_ptr<Node[]> nodes;
  };
  // The loop's chain of one home's nodes during a batch.
  struct Chain {
    Node* first = nullptr;
    Node* last = nullptr;
  };

  static Node* Linking() { return reinterpret_cast<Node*>(uintptr_t{1}); }
  static void RunJob(Node* node) { node->job(); }

  static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  // Every node of the producer is queued or on its way back.
  Node* TakeReturned(Home& home) {
    Node* chain = nullptr;
    SpinUntil(
        [&] {
          chain = home.returned.exchange(nullptr, std::memory_order_acquire);
          return chain != nullptr;
        },
        "floor loop nodes");
    return chain;
  }

  void Wake() {
    const uint64_t one = 1;
    if (write(event_fd_, &one, sizeof(one)) != sizeof(one)) std::abort();
  }

  void Run() {
    for (;;) {
      uint64_t count = 0;
      if (read(event_fd_, &count, sizeof(count)) != sizeof(count)) {
        std::abort();
      }
      while (RunBatch()) {
      }
      if (stopping_.load()) return;
    }
  }

  // Runs what the stack holds; false when it was empty.
  bool RunBatch() {
    Node* taken = head_.exchange(nullptr, std::memory_order_acquire);
    if (taken == nullptr) return false;
    Node* in_order = nullptr;
    while (taken != nullptr) {
      Node* below;
      while ((below = taken->next.load(std::memory_order_acquire)) ==
             Linking()) {
        Relax();
      }
      taken->next.store(in_order, std::memory_order_relaxed);
      in_order = taken;
      taken = below;
    }
    while (in_order != nullptr) {
      Node* const node = in_order;
      in_order = node->next.load(std::memory_order_relaxed);
      node->run(node);
      Chain& chain = returns_[node->home];
      node->next.store(chain.first, std::memory_order_relaxed);
      if (chain.first == nullptr) chain.last = node;
      chain.first = node;
    }
    for (size_t i = 0; i < returns_.size(); ++i) {
      Chain& chain = returns_[i];
      if (chain.first == nullptr) continue;
      std::atomic<Node*>& returned = homes_[i].returned;
      Node* top = returned.load(std::memory_order_relaxed);
      do {
        chain.last->next.store(top, std::memory_order_relaxed);
      } while (!returned.compare_exchange_weak(top, chain.first,
                                               std::memory_order_release,
                                               std::memory_order_relaxed));
      chain = Chain{};
    }
    return true;
  }

  alignas(64) std::atomic<Node*> head_{nullptr};
  alignas(64) int event_fd_ = -1;
  std::vector<Home> homes_;
  std::vector<Chain> returns_;  // loop thread only
  std::atomic<bool> stopping_{false};
  std::atomic<bool> started_{false};
  std::thread thread_;
};

}  // namespace kq_bench

#endif  // KQ_OSAL_BENCH_SUPPORT_FLOOR_LOOP_H
