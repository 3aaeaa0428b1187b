// SPDX-License-Identifier: MIT
// Size baseline: the smallest shared library that uses what kq_osal uses
// from Asio (io_context, post, steady_timer, signal_set, and a
// posix::stream_descriptor's waits for the descriptors of processes and
// watches), built with the library's own flags. scripts/bench compares the
// two stripped files.
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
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
  asio::posix::stream_descriptor descriptor(io, on_event(-1));
  descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                        [&](const std::error_code& error) {
                          result = on_event(error.value());
                          descriptor.release();
                        });
  io.run();
  return result;
}
