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
//
// minimal_asio_process() is its child runner: posix_spawn with the standard
// streams on pipes, both read through stream descriptors, the child reaped
// through a pidfd (or a polling timer where the kernel has no pidfd_open),
// and a timeout that sends SIGTERM, then SIGKILL after a grace period.
// minimal_asio_fd_watch() is its descriptor watch: readable, writable and
// error waits on a descriptor that the caller keeps, each re-armed until the
// callback asks to stop, the descriptor released, never closed.
// minimal_asio_file_watch() is its file watch: inotify on the file's
// folder, read through a stream descriptor, the events for the file's name
// coalesced by a settle timer.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

extern char** environ;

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

namespace {

// One pipe of the child's output, read until its end.
struct minimal_output {
  explicit minimal_output(asio::io_context& io) : descriptor(io) {}
  void Read() {
    descriptor.async_read_some(
        asio::buffer(chunk),
        [this](const std::error_code& error, std::size_t n) {
          if (error) return;
          text.append(chunk, n);
          Read();
        });
  }
  asio::posix::stream_descriptor descriptor;
  char chunk[512];
  std::string text;
};

}  // namespace

extern "C" MINIMAL_API int minimal_asio_process(char* const* argv,
                                                int timeout_ms,
                                                int (*on_output)(const char*,
                                                                 std::size_t)) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  const int spawned =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    return -1;
  }

  asio::io_context io;
  minimal_output stdout_pipe(io), stderr_pipe(io);
  stdout_pipe.descriptor.assign(out[0]);
  stderr_pipe.descriptor.assign(err[0]);
  stdout_pipe.Read();
  stderr_pipe.Read();

  int status = -1;
  asio::steady_timer deadline(io);
  asio::steady_timer poll(io);
  asio::posix::stream_descriptor exit_fd(io);
  auto reaped = [&] {
    deadline.cancel();
    poll.cancel();
    exit_fd.close();
  };
  std::function<void()> poll_exit = [&] {
    poll.expires_after(std::chrono::milliseconds(10));
    poll.async_wait([&](const std::error_code& error) {
      if (error) return;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        reaped();
      } else {
        poll_exit();
      }
    });
  };
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    exit_fd.assign(pidfd);
    exit_fd.async_wait(asio::posix::stream_descriptor::wait_read,
                       [&](const std::error_code& error) {
                         if (error) return;
                         waitpid(pid, &status, 0);
                         reaped();
                       });
  } else {
    poll_exit();
  }
  deadline.expires_after(std::chrono::milliseconds(timeout_ms));
  deadline.async_wait([&](const std::error_code& error) {
    if (error) return;
    kill(pid, SIGTERM);
    deadline.expires_after(std::chrono::seconds(2));
    deadline.async_wait([&](const std::error_code& again) {
      if (!again) kill(pid, SIGKILL);
    });
  });
  io.run();
  on_output(stdout_pipe.text.data(), stdout_pipe.text.size());
  on_output(stderr_pipe.text.data(), stderr_pipe.text.size());
  return status;
}

extern "C" MINIMAL_API int minimal_asio_file_watch(const char* folder,
                                                   const char* name,
                                                   int settle_ms,
                                                   int (*on_change)(int)) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  if (inotify_add_watch(fd, folder,
                        IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO |
                            IN_MOVED_FROM) < 0) {
    close(fd);
    return -1;
  }
  asio::io_context io;
  asio::posix::stream_descriptor events(io, fd);
  asio::steady_timer settle(io);
  char buffer[4096];
  bool pending = false;
  int result = 0;
  std::function<void()> read_events = [&] {
    events.async_read_some(
        asio::buffer(buffer), [&](const std::error_code& error, std::size_t n) {
          if (error) return;
          for (std::size_t at = 0; at + sizeof(inotify_event) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* event_name = buffer + at + sizeof event;
            if (event.len != 0 && std::strcmp(event_name, name) == 0 &&
                !pending) {
              pending = true;
              settle.expires_after(std::chrono::milliseconds(settle_ms));
              settle.async_wait([&](const std::error_code& cancelled) {
                pending = false;
                if (cancelled) return;
                result = on_change(1);
                if (result != 0) events.cancel();
              });
            }
            at += sizeof event + event.len;
          }
          read_events();
        });
  };
  read_events();
  io.run();
  return result;
}

namespace {

// Waits of one kind on the watched descriptor, re-armed after each call.
struct minimal_fd_wait {
  void Arm() {
    descriptor->async_wait(kind, [this](const std::error_code& error) {
      if (error || on_ready(static_cast<int>(kind)) != 0) {
        descriptor->cancel();
        return;
      }
      Arm();
    });
  }
  asio::posix::stream_descriptor* descriptor;
  asio::posix::stream_descriptor::wait_type kind;
  int (*on_ready)(int);
};

}  // namespace

extern "C" MINIMAL_API int minimal_asio_fd_watch(int fd, int kinds,
                                                 int (*on_ready)(int)) {
  asio::io_context io;
  asio::posix::stream_descriptor descriptor(io, fd);
  using wait = asio::posix::stream_descriptor;
  minimal_fd_wait waits[] = {{&descriptor, wait::wait_read, on_ready},
                             {&descriptor, wait::wait_write, on_ready},
                             {&descriptor, wait::wait_error, on_ready}};
  for (int i = 0; i < 3; ++i) {
    if ((kinds & (1 << i)) != 0) waits[i].Arm();
  }
  io.run();
  descriptor.release();
  return 0;
}
