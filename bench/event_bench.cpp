// SPDX-License-Identifier: MIT
// kq_event notify-to-callback latency: a ping-pong between two executors,
// each notifying the event that the other waits on, against the raw
// ping-pong of asio::post between two plain io_contexts.
#include <asio/post.hpp>
#include <memory>

#include "kq_osal/event.h"
#include "support/bench_support.h"
#include "support/loops.h"
#include "support/ping_pong.h"

namespace kq_bench {
namespace {

// The callbacks capture only `this`, as users write them: a bigger capture
// would cost the std::function an allocation per wait on both loops.
struct EventPingPong : PingPong {
  std::unique_ptr<kq::osal::kq_event> at_a;  // waited on by loop A
  std::unique_ptr<kq::osal::kq_event> at_b;  // waited on by loop B
  asio::io_context* a = nullptr;

  // Each side waits again before it notifies the other, so the other's
  // notification always finds the wait registered.
  void WaitAtA() {
    at_a->async_wait([this](const std::error_code&) {
      WaitAtA();
      if (Returned(NowNs())) at_b->notify_one();
      return 0;
    });
  }
  void WaitAtB() {
    at_b->async_wait([this](const std::error_code&) {
      WaitAtB();
      at_a->notify_one();
      return 0;
    });
  }
  void Kick(const kq_mq_msg&) {
    asio::post(*a, [this] {
      sent_at = NowNs();
      at_b->notify_one();
    });
  }
};

void LibEventPingPong(benchmark::State& state) {
  LibLoop a(0);
  LibLoop b(1);
  EventPingPong game;
  game.a = &a.io();
  game.at_a.reset(new kq::osal::kq_event(a.executor()));
  game.at_b.reset(new kq::osal::kq_event(b.executor()));
  Completion armed;
  asio::post(a.io(), [&] {
    game.WaitAtA();
    armed.Signal();
  });
  armed.Wait("event wait at A");
  asio::post(b.io(), [&] {
    game.WaitAtB();
    armed.Signal();
  });
  armed.Wait("event wait at B");
  RunPingPong(state, game);
  // The loops end first: the events' pending waits then never complete,
  // and the events go while their io_contexts still exist.
  a.Stop();
  b.Stop();
}

void RawPostPingPong(benchmark::State& state) {
  RawLoop a(0);
  RawLoop b(1);
  PostPingPong game;
  game.a = &a.io();
  game.b = &b.io();
  RunPingPong(state, game);
}

const bool event_registered = AddRegistration([] {
  const int64_t batches = Scaled(12, 3);
  benchmark::RegisterBenchmark(LibName("event_pingpong").c_str(),
                               LibEventPingPong)
      ->UseManualTime()
      ->Iterations(batches)
      ->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark(RawName("event_pingpong").c_str(),
                               RawPostPingPong)
      ->UseManualTime()
      ->Iterations(batches)
      ->Unit(benchmark::kNanosecond);
});

}  // namespace
}  // namespace kq_bench
