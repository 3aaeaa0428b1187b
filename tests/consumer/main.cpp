// SPDX-License-Identifier: MIT
// Uses the installed library: an executor, Invoke(), Quit() and Join(), and
// the application's own Asio code on the executor's loop (GetIoContext()).
// Built with -DOWN_SINK it defines its own x_log_entry instead of linking
// kq_log.
#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE  // Debian's standalone Asio, as the library uses
#endif
#include <kq_log/kq_log.h>
#include <kq_osal/kq_osal.h>

#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <future>
#include <memory>
#include <system_error>

#ifdef OWN_SINK
static int g_lines = 0;
extern "C" void x_log_entry(KQ_LOG_SEVERITY_LEVEL level, const char* func,
                            int line, const char* fmt, ...) {
  std::printf("own sink %d %s:%d ", static_cast<int>(level), func, line);
  va_list args;
  va_start(args, fmt);
  std::vprintf(fmt, args);
  va_end(args);
  std::printf("\n");
  ++g_lines;
}
#endif

class Worker : public kq::osal::kq_executor {
 public:
  Worker() : kq_executor("consumer", false) {}

 protected:
  bool OnThreadInit() override { return true; }
  void OnTimer(const void*, void*) override {}
};

// The application's own Asio code on the library's loop. With a shared
// library this needs the Asio state that both sides must share (the loop's
// per-thread call stack, the error categories): dispatch() from a job on
// the loop runs inline, running_in_this_thread() is true there, an error
// code made inside the library equals the application's
// asio::error::operation_aborted, and the application's own timer and
// post run on the loop. Returns the number of failed checks.
int OwnAsioOnTheLibraryLoop(Worker& worker) {
  asio::io_context& io = worker.GetIoContext();
  asio::steady_timer timer(io);
  kq::osal::kq_event event(worker);
  std::promise<int> failed;
  worker.Invoke(
      [&](const kq::osal::kq_mq_msg&) {
        int failures = 0;
        if (!io.get_executor().running_in_this_thread()) {
          std::printf("not running in the loop's thread\n");
          ++failures;
        }
        bool inline_run = false;
        asio::dispatch(io, [&inline_run] { inline_run = true; });
        if (!inline_run) {
          std::printf("dispatch on the loop did not run inline\n");
          ++failures;
        }
        // The event's wait is completed by the library's code.
        event.async_wait([&, failures](const std::error_code& ec) {
          const int event_failures =
              failures + (ec == asio::error::operation_aborted ? 0 : 1);
          if (ec != asio::error::operation_aborted)
            std::printf("library's error code differs: %s\n",
                        ec.message().c_str());
          timer.expires_after(std::chrono::milliseconds(1));
          timer.async_wait([&, event_failures](const std::error_code& error) {
            const int timer_failures = event_failures + (error ? 1 : 0);
            asio::post(io, [&failed, timer_failures] {
              failed.set_value(timer_failures);
            });
          });
          return 0;
        });
        event.notify_one();
        return 0;
      },
      kq::osal::kq_mq_msg{});
  std::future<int> result = failed.get_future();
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::printf("own Asio work on the library's loop never completed\n");
    return 1;
  }
  return result.get();
}

int main() {
  auto worker = std::make_shared<Worker>();
  worker->Run();
  int seen = 0;
  worker->Invoke(
      [&seen](const kq::osal::kq_mq_msg& m) {
        seen = static_cast<int>(m.param1);
        return 0;
      },
      kq::osal::kq_mq_msg{0, 42, 0});
  const int asio_failures = OwnAsioOnTheLibraryLoop(*worker);
  worker->Quit();
  worker->Join();
  std::printf("consumer saw %d, own Asio checks failed: %d\n", seen,
              asio_failures);
#ifdef OWN_SINK
  if (g_lines < 2) return 2;  // the start and end lines reached our sink
#endif
  return seen == 42 && asio_failures == 0 ? 0 : 1;
}
