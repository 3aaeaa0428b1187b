// SPDX-License-Identifier: MIT
#include "support/log_capture.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "kq_log/kq_log.h"

namespace kq_test {
namespace {

// Collects the lines passed to x_log_entry() in one process-wide store and lets tests query them
// or wait for them. A logging thread formats its line, echoes it if asked, then appends it under
// the store's mutex and wakes the waiters. The counting and searching queries work on a copy taken
// by Logs(), while WaitForLog() scans the live records with the mutex held.
struct Store {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<LogRecord> records;
};

// Never destroyed: lines may still arrive from threads that outlive main(),
// for example the watchdog daemon during exit().
Store& TheStore() {
  static Store* store = new Store;
  return *store;
}

std::atomic<bool> g_echo{true};

}  // namespace

std::vector<LogRecord> Logs() {
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  return store.records;
}

void ClearLogs() {
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  store.records.clear();
}

void SetLogEcho(bool on) { g_echo.store(on); }

std::size_t CountLogs(int level, const std::string& text) {
  std::size_t count = 0;
  for (const LogRecord& r : Logs()) {
    if (r.level == level && r.text == text) ++count;
  }
  return count;
}

bool HasLog(int level, const std::string& func, const std::string& text) {
  for (const LogRecord& r : Logs()) {
    if (r.level == level && r.func == func && r.text == text) return true;
  }
  return false;
}

bool WaitForLog(const std::function<bool(const LogRecord&)>& pred,
                std::chrono::milliseconds timeout) {
  // The predicate runs with the store's mutex held, so it must not log or call Logs(), which would
  // lock the same mutex again.
  Store& store = TheStore();
  std::unique_lock<std::mutex> lock(store.mutex);
  // Index of the first record not yet tested; a wakeup tests just the records added since the last
  // pass.
  std::size_t checked = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; checked < store.records.size(); ++checked) {
      if (pred(store.records[checked])) return true;
    }
    // The wait releases the mutex, so a record can arrive as the deadline passes; the loop below
    // gives it a last look.
    if (store.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; checked < store.records.size(); ++checked) {
        if (pred(store.records[checked])) return true;
      }
      return false;
    }
  }
}

bool WaitForLogText(const std::string& text,
                    std::chrono::milliseconds timeout) {
  return WaitForLog([&](const LogRecord& r) { return r.text == text; },
                    timeout);
}

}  // namespace kq_test

extern "C" void x_log_entry(KQ_LOG_SEVERITY_LEVEL level, const char* func,
                            int line, const char* fmt, ...) {
  try {
    va_list args;
    va_start(args, fmt);
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    kq_test::LogRecord record{static_cast<int>(level), func ? func : "", line,
                              buf};
    if (kq_test::g_echo.load()) {
      char out[4200];
      const int n = std::snprintf(out, sizeof out, "[log %d] %s:%d %s\n",
                                  record.level, record.func.c_str(), line, buf);
      if (n > 0) {
        // snprintf() returns the length the whole line would have had. A result of 5000 is cut to
        // 4199, the characters really in the buffer without the terminating null.
        const size_t size =
            static_cast<size_t>(n) < sizeof out ? n : sizeof out - 1;
        // Writing straight to the descriptor leaves nothing in a stdio buffer, so the echo is out
        // even if the process calls _exit() next.
        ssize_t ignored = ::write(STDERR_FILENO, out, size);
        (void)ignored;
      }
    }
    kq_test::Store& store = kq_test::TheStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.records.push_back(std::move(record));
    store.changed.notify_all();
  } catch (...) {
    // The sink must not throw; a test that needed this line will fail.
  }
}
