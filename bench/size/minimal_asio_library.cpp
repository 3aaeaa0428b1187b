// SPDX-License-Identifier: MIT
// Size baseline: the smallest shared library that uses what kq_osal uses
// from Asio (io_context, post, steady_timer, signal_set, and a
// posix::stream_descriptor's waits for the descriptors of processes and
// watches), built with the library's own flags. scripts/bench compares the
// two stripped files.
//
// minimal_asio_offload() is what an application without the library writes
// for the worker pool: an asio::thread_pool whose jobs post their result
// back to an io_context. minimal_asio_delayed() is its delayed post that
// another thread may cancel: a timer made on the loop and shared with the
// canceller, one atomic state deciding between the run and the cancel, and
// the cancel posted to the loop.
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <system_error>

#define MINIMAL_API __attribute__((visibility("default")))

extern "C" MINIMAL_API int minimal_asio_run(int (*on_event)(int)) {
  asio::io_context io;
  asio::steady_timer timer(io);
  asio::signal_set signals(io, SIGINT);
  int result = 0;
  signals.async_wait(
      [&](const std::error_code&, int signo) { result = on_event(signo); });
  timer.expires_after(std::chrono::milliseconds(1));
  timer.async_wait([&](const std::error_code& error) {
    result = on_event(error.value());
    signals.cancel();
  });
  asio::post(io, [&] { result = on_event(0); });
  asio::posix::stream_descriptor descriptor(io, on_event(-1));
  descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                        [&](const std::error_code& error) {
                          result = on_event(error.value());
                          descriptor.release();
                        });
  io.run();
  return result;
}

extern "C" MINIMAL_API int minimal_asio_offload(int (*work)(int), int threads) {
  asio::io_context io;
  asio::thread_pool pool(static_cast<std::size_t>(threads));
  auto guard = asio::make_work_guard(io);
  int result = 0;
  asio::post(pool, [&] {
    const int value = work(1);
    asio::post(io, [&, value] {
      result = value;
      guard.reset();
    });
  });
  io.run();
  pool.join();
  return result;
}

extern "C" MINIMAL_API int minimal_asio_delayed(int (*on_event)(int),
                                                int cancel) {
  asio::io_context io;
  auto timer = std::make_shared<asio::steady_timer>(io);
  auto state = std::make_shared<std::atomic<int>>(0);
  int result = 0;
  asio::post(io, [&result, on_event, timer, state] {
    timer->expires_after(std::chrono::milliseconds(1));
    timer->async_wait(
        [&result, on_event, timer, state](const std::error_code&) {
          int expected = 0;
          if (state->compare_exchange_strong(expected, 1)) {
            result = on_event(1);
          }
        });
  });
  int expected = 0;
  if (cancel != 0 && state->compare_exchange_strong(expected, 2)) {
    asio::post(io, [timer] { timer->cancel(); });
  }
  io.run();
  return result;
}
