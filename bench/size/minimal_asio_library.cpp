// SPDX-License-Identifier: MIT
// Size baseline: the smallest shared library that uses what kq_osal uses
// from Asio (io_context, post, steady_timer, signal_set), built with the
// library's own flags. scripts/bench compares the two stripped files.
//
// minimal_asio_offload() is what an application without the library writes
// for the worker pool: an asio::thread_pool whose jobs post their result
// back to an io_context.
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <csignal>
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
